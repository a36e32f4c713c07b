#!/usr/bin/env bash
# Checks the lifecycle model: no violation and no invalid end state under the
# library's rules, and under each of the earlier rules one error of the kind
# that rule causes, which shows that the model still sees what it is there to
# see.
#   check-model.sh MODEL.pml WORKDIR
set -uo pipefail
source=$(realpath "$1")
work=$2
mkdir -p "$work" && cd "$work" || exit 1
# A copy beside the verifier, so that its trail is found there too.
model=lifecycle.pml
cp "$source" "$model" || exit 1

# run NAME DEFINE...: the verifier's output in NAME.out; its error count.
run() {
    local name=$1
    shift
    rm -f pan pan.* ./*.trail
    spin -a "$@" "$model" >"$name.spin" 2>&1 || { cat "$name.spin"; return 99; }
    cc -O2 -w -o pan pan.c || return 99
    ./pan -n -m1000000 >"$name.out" 2>&1
    if grep -q 'max search depth too small' "$name.out"; then
        echo "$name: the search did not reach every state"
        return 99
    fi
    [ -f "$model.trail" ] && spin -t "$@" "$model" 2>&1 | grep -E 'Error|text of failed' >"$name.trail.txt"
    grep -m1 '^pan:1:' "$name.out" >"$name.error"
    sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$name.out" | head -1
}

status=0
errors=$(run rules)
states=$(grep -m1 'states, stored' rules.out)
if [ "$errors" = 0 ]; then
    echo "lifecycle model: no violation, no invalid end state ($states)"
else
    echo "lifecycle model: violation under the library's rules (errors: $errors)"
    cat rules.out
    status=1
fi
# Each earlier rule with the kind of error it must show.
for entry in OLD_EXIT_WAIT:'assertion violated' OLD_HELD_LOCK:'assertion violated' \
    OLD_SKIP_HELD:'assertion violated' OLD_QUIT_FIRST:'assertion violated' \
    OLD_DRAIN_ANYWHERE:'assertion violated' OLD_WAIT_UNCLAIMED:'invalid end state' \
    OLD_LINE_RATE_UNDER_LOCK:'invalid end state'; do
    old=${entry%%:*}
    kind=${entry#*:}
    errors=$(run "$old" "-D$old")
    if [ "$errors" = 1 ] && grep -q "$kind" "$old.error"; then
        echo "lifecycle model, -D$old: found as it must be: $(cat "$old.error") $(tr '\n' ' ' <"$old.trail.txt" 2>/dev/null)"
    else
        echo "lifecycle model, -D$old: the earlier rule was not caught as $kind (errors: $errors; $(cat "$old.error" 2>/dev/null))"
        status=1
    fi
done
exit $status
