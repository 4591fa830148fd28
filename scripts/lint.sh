#!/usr/bin/env bash
# The habits CI enforces: formatted sources, clang-tidy and cppcheck clean.
# Runs on the host build's compile database (the firmware modules as the host compiles them).
set -uo pipefail
cd "$(dirname "$0")/.."
db=build/host
jobs=$(nproc)
status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | grep -v '^tests/core/programs/')
if ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/lint-format.$$; then
    grep -E '^[^ ].*: (error|warning):' /tmp/lint-format.$$ | cut -d: -f1 | sort -u |
        sed 's/^/lint: not formatted (clang-format -i): /' >&2
    status=1
fi
rm -f /tmp/lint-format.$$

if [ ! -f "$db/compile_commands.json" ]; then
    echo "lint: $db/compile_commands.json is missing: build the host side first (make build)" >&2
    exit 1
fi

# clang-tidy on every host translation unit but the tests (whose macros it cannot judge).
mapfile -t units < <(python3 -c '
import json, sys
seen = set()
for e in json.load(open(sys.argv[1])):
    f = e["file"]
    if "/tests/" not in f and "/build/" not in f and f not in seen:
        seen.add(f); print(f)' "$db/compile_commands.json")
if ! printf '%s\n' "${units[@]}" |
        xargs -P "$jobs" -n 2 clang-tidy -p "$db" --quiet 2>/dev/null >/tmp/lint-tidy.$$; then
    grep -E '(warning|error):' /tmp/lint-tidy.$$ | sort -u >&2
    status=1
fi
rm -f /tmp/lint-tidy.$$

if ! cppcheck --project="$db/compile_commands.json" -i tests -i build --quiet -j "$jobs" \
        --enable=warning,performance,portability --inline-suppr --error-exitcode=1 \
        --suppressions-list=scripts/cppcheck-suppressions.txt --suppress='*:/usr/*'; then
    status=1
fi

[ $status -eq 0 ] && echo "lint: clean (${#sources[@]} files formatted, ${#units[@]} units analysed)"
exit $status
