#!/usr/bin/env bash
# Checks docs/internals.md's table of the model: every function that its code
# column names (`Name`, in the file given beside it) is defined in src/.
#   check-table.sh INTERNALS.md SRC
set -uo pipefail
doc=$1
src=$2
rows=$(sed -n '/^## The model and the code/,/^## /p' "$doc" | grep '^| ' | tail -n +3)
if [ -z "$rows" ]; then
    echo "model table: no table under \"## The model and the code\" in $doc"
    exit 1
fi
status=0
count=0
while IFS= read -r row; do
    code=$(awk -F'|' '{print $3}' <<<"$row")
    # `Name` (file.cpp:lines): the file, where given, is the one that defines it.
    while read -r name file; do
        [ -z "$name" ] && continue
        count=$((count + 1))
        files=$(grep -rlE "^[A-Za-z[].*[^A-Za-z0-9_]$name\(.*[^;]$" "$src" --include='*.cpp' 2>/dev/null)
        if [ -z "$files" ]; then
            echo "model table: $name is named in $doc but defined nowhere in src/: name the function that now does that step"
            status=1
        elif [ -n "$file" ] && ! grep -q "/$file\$" <<<"$files"; then
            echo "model table: $name is named in $doc as in $file, but is defined in $(tr '\n' ' ' <<<"$files"): mend the file (and lines)"
            status=1
        fi
    done < <(grep -oE '`[A-Za-z_][A-Za-z0-9_]*`( \([a-z/]+\.cpp)?' <<<"$code" | sed -E 's/`([^`]*)`( \(([^ ]*))?/\1 \3/')
done <<<"$rows"
[ $status = 0 ] && echo "model table: the $count functions it names are defined in src/"
exit $status
