#!/usr/bin/env bash
# make coverage: which lines and branches of firmware/ the tests reach, three ways:
#   image  - the flashed image, by every system scenario (vemlik-sim --coverage)
#   host   - the firmware modules built for the host, by the unit tests (gcov)
#   union  - either of the two, per source line
# HTML by genhtml in build/coverage/{image,host,union}/, a summary per folder here.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/coverage
rm -rf "$out"
mkdir -p "$out/scenarios"
rc=(--rc lcov_branch_coverage=1)

# The image, by the scenarios, one tracefile each (in parallel), merged.
ls tests/system/*.scn | xargs -P "$(nproc)" -I{} sh -c \
    'n=$(basename {} .scn); build/host/vemlik-sim --image build/target/firmware.elf --script {} \
        --coverage '"$out"'/scenarios/$n.info > '"$out"'/scenarios/$n.log 2>&1 ||
     { echo "coverage: scenario $n failed (see '"$out"'/scenarios/$n.log)" >&2; exit 255; }'
args=()
for f in "$out"/scenarios/*.info; do args+=(-a "$f"); done
lcov -q "${rc[@]}" "${args[@]}" -o "$out/image.info"

# The host build, by the unit tests.
cmake --preset coverage > /dev/null
cmake --build --preset coverage > "$out/host-build.log"
find build/coverage-host -name '*.gcda' -delete
ctest --preset coverage -j "$(nproc)" > "$out/host-tests.log" ||
    { echo "coverage: unit tests failed (see $out/host-tests.log)" >&2; exit 1; }
lcov -q "${rc[@]}" --capture --directory build/coverage-host --output-file "$out/host-all.info" \
    2> "$out/host-capture.log"
lcov -q "${rc[@]}" --extract "$out/host-all.info" "$PWD/firmware/*" -o "$out/host.info"

lcov -q "${rc[@]}" -a "$out/image.info" -a "$out/host.info" -o "$out/union.info"

for kind in image host union; do
    genhtml -q --branch-coverage --title "firmware/: $kind" -o "$out/$kind" "$out/$kind.info"
done
python3 scripts/coverage_summary.py "$PWD/firmware/" "$out/image.info" "$out/host.info" \
    "$out/union.info"
echo "coverage: HTML in $out/image/index.html, $out/host/index.html, $out/union/index.html"
