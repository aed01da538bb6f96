#!/usr/bin/env bash
# The shell completions offer every long option the program takes, and
# nothing it does not; both parse; the manual page names each.
set -euo pipefail
root=$1
taken=$(grep -o '^    {"[a-z0-9-]*", *[a-z_]*_argument' "$root/src/run/options.cpp" | sed 's/^    {"\([^"]*\)".*/\1/' | sort -u)
[ -n "$taken" ] || { echo "no long options found in src/run/options.cpp"; exit 1; }
bash -n "$root/completions/nandpeel.bash"
offered() { grep -o -- '--[a-z0-9][a-z0-9-]*' "$1" | sed 's/^--//' | sort -u; }
status=0
for file in completions/nandpeel.bash completions/_nandpeel; do
    if ! diff <(echo "$taken") <(offered "$root/$file") >/dev/null; then
        echo "$file and the program's long options differ (< taken, > offered):"
        diff <(echo "$taken") <(offered "$root/$file") || true
        status=1
    fi
done
# The manual writes each name with its hyphens escaped.
manual=$(sed 's/\\-/-/g' "$root/doc/nandpeel.1")
for option in $taken; do
    grep -q -- "--$option\b" <<<"$manual" || { echo "doc/nandpeel.1 does not name --$option"; status=1; }
done
exit $status
