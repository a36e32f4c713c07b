#!/usr/bin/env bash
# Checks the lifecycle model: in each configuration no violation and no
# invalid end state under the library's rules, and with each planted fault
# one error of the kind that fault causes, which shows that the model still
# sees what it is there to see. First, that every function that
# docs/internals.md's table of the model names is in src/.
#   check-model.sh MODEL.pml WORKDIR
# MODEL_JOBS (default 4) verifiers run side by side.
set -uo pipefail
source=$(realpath "$1")
work=$(realpath -m "$2")
root=$(dirname "$(dirname "$source")")
here=$(dirname "$(realpath "$0")")
mkdir -p "$work" || exit 1
status=0
bash "$here/check-table.sh" "$root/docs/internals.md" "$root/src" || status=1

# NAME:DEFINES:EXPECTED, DEFINES comma-separated, EXPECTED "clean" or the
# kind of error the fault must show.
runs=(
    "rules::clean"
    "calls:-DCALLS:clean"
    "pool:-DPOOL:clean"
    "stopped:-DSTOPPED:clean"
    "ignored:-DCUT_IGNORED:clean"
    "entries:-DENTRIES:clean"
    "callback:-DCALLBACK:clean"
    "exit:-DEXIT:clean"
    "exitkept:-DEXIT,-DKEPT:clean"
    "FAULT_EXPORT_LOOKS_FIRST:-DENTRIES,-DFAULT_EXPORT_LOOKS_FIRST:assertion violated"
    "FAULT_POLL_LOOKS_FIRST:-DFAULT_POLL_LOOKS_FIRST:assertion violated"
    "FAULT_SENDER_LOOKS_FIRST:-DENTRIES,-DFAULT_SENDER_LOOKS_FIRST:assertion violated"
    "FAULT_CALL_LOOKS_FIRST:-DCALLS,-DFAULT_CALL_LOOKS_FIRST:assertion violated"
    "FAULT_WINDOW_LOOKS_FIRST:-DFAULT_WINDOW_LOOKS_FIRST:assertion violated"
    "FAULT_SINGLE_CUT:-DCALLS,-DFAULT_SINGLE_CUT:assertion violated"
    "FAULT_CUT_DIES_WITH_MODE:-DSTOPPED,-DFAULT_CUT_DIES_WITH_MODE:invalid end state"
    "FAULT_HELD_GIVEN_BACK:-DCALLS,-DFAULT_HELD_GIVEN_BACK:assertion violated"
    "FAULT_POOL_UNDER_WALK:-DPOOL,-DFAULT_POOL_UNDER_WALK:assertion violated"
    "FAULT_KEEP_NOT_RELEASED:-DFAULT_KEEP_NOT_RELEASED:assertion violated"
    "FAULT_COUNT_LEAKS:-DCALLS,-DFAULT_COUNT_LEAKS:assertion violated"
    "FAULT_REATTACH_BEGINS:-DFAULT_REATTACH_BEGINS:assertion violated"
    "FAULT_UNBOUNDED_UNLOAD:-DCALLBACK,-DFAULT_UNBOUNDED_UNLOAD:invalid end state"
    "FAULT_EXIT_IN_USER32:-DEXIT,-DFAULT_EXIT_IN_USER32:assertion violated (inUser32==0)"
    "FAULT_EXIT_IN_LINE_RATE:-DEXIT,-DFAULT_EXIT_IN_LINE_RATE:assertion violated (inLR==0)"
    "FAULT_EXIT_SAMPLES_RETURNED:-DEXIT,-DFAULT_EXIT_SAMPLES_RETURNED:assertion violated (inUpd==0)"
    "FAULT_STOP_THEN_LOWER:-DEXIT,-DKEPT,-DFAULT_STOP_THEN_LOWER:assertion violated"
)

# verify NAME DEFINES: spin, cc and pan in WORKDIR/NAME; pan's report in
# pan.out, the first error in error, the trail's failed line in trail.txt.
verify() {
    local dir=$work/$1
    local -a defines=()
    [ -n "$2" ] && IFS=, read -r -a defines <<<"$2"
    rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || return
    cp "$source" lifecycle.pml || return
    spin -a "${defines[@]}" lifecycle.pml >spin.out 2>&1 || return
    cc -O2 -w -DCOLLAPSE -o pan pan.c || return
    # At exit every thread but one ends where it is: no end state to check.
    local ends=
    [[ ",$2," == *,-DEXIT,* ]] && ends=-E
    ./pan -n -m1000000 $ends >pan.out 2>&1
    grep -m1 '^pan:1:' pan.out >error
    if [ -f lifecycle.pml.trail ]; then
        spin -t "${defines[@]}" lifecycle.pml 2>&1 | grep -E 'Error|text of failed' | tr '\n' ' ' >trail.txt
    fi
}
running=0
for entry in "${runs[@]}"; do
    IFS=: read -r name defines expected <<<"$entry"
    verify "$name" "$defines" &
    if [ $((++running)) -ge "${MODEL_JOBS:-4}" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

for entry in "${runs[@]}"; do
    IFS=: read -r name defines expected <<<"$entry"
    out=$work/$name/pan.out
    errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$out" 2>/dev/null | head -1)
    size="$(grep -m1 'states, stored' "$out" 2>/dev/null | tr -s ' '), $(grep -m1 'elapsed time' "$out" 2>/dev/null | sed 's/pan: //'), $(grep -m1 'total actual memory' "$out" 2>/dev/null | tr -s ' ')"
    label="lifecycle model${defines:+, $defines}"
    if grep -q 'max search depth too small' "$out" 2>/dev/null; then
        echo "$label: the search did not reach every state"
        status=1
    elif [ "$expected" = clean ]; then
        if [ "$errors" = 0 ]; then
            echo "$label: no violation, no invalid end state ($size)"
        else
            echo "$label: violation under the library's rules (errors: ${errors:-none reported})"
            cat "$out" "$work/$name/spin.out" 2>/dev/null
            status=1
        fi
    elif [ "$errors" = 1 ] && grep -q "$expected" "$work/$name/error"; then
        echo "$label: found as it must be: $(cat "$work/$name/error") $(cat "$work/$name/trail.txt" 2>/dev/null)($size)"
    else
        echo "$label: not caught as $expected (errors: ${errors:-none reported}; $(cat "$work/$name/error" 2>/dev/null))"
        status=1
    fi
done
exit $status
