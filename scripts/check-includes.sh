#!/usr/bin/env bash
# The includes of src/ run one way (ctest include_order): each folder
# includes its own headers and those of the folders below it, never one
# above. From the bottom: state; channel; operations and line, side by side
# (neither includes the other); lifecycle on top. bindings stands apart and
# may be included by whoever calls the outside DLLs. Headers without a
# folder (zelupdm.h, zelupdm_protocol.h) are the public ones, open to all.
#   check-includes.sh [SRC]
set -uo pipefail
src=${1:-$(dirname "$0")/../src}
declare -A allowed=(
    [bindings]="bindings"
    [state]="state"
    [channel]="state channel"
    [operations]="state channel operations bindings"
    [line]="state channel line bindings"
    [lifecycle]="state channel operations line lifecycle bindings"
)
status=0
count=0
while IFS= read -r file; do
    folder=${file#"$src"/}
    folder=${folder%%/*}
    [ "$folder" = "$(basename "$file")" ] && continue # src/zelupdm.def and the like
    if [ -z "${allowed[$folder]+set}" ]; then
        echo "include order: $file is in src/$folder/, which has no place in the order: add it to $0"
        status=1
        continue
    fi
    while IFS=: read -r line target; do
        count=$((count + 1))
        [[ $target != */* ]] && continue
        to=${target%%/*}
        if ! grep -qw -- "$to" <<<"${allowed[$folder]}"; then
            echo "include order: $file:$line includes \"$target\": src/$folder/ may include only from ${allowed[$folder]}"
            status=1
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | sort)
[ $status = 0 ] && echo "include order: the $count includes of src/ run one way"
exit $status
