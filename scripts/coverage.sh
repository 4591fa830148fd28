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

progress=scripts/progress.py

# The image, by the scenarios, one tracefile each (in parallel, the longest by the last run
# first), merged; only firmware/'s sources kept (the line table also names the toolchain's
# headers that code inlines).
for scn in tests/system/*.scn; do
    n=$(basename "$scn" .scn)
    echo "build/host/vemlik-sim --image build/target/firmware.elf --script $scn \
--coverage $out/scenarios/$n.info > $out/scenarios/$n.log 2>&1 || \
{ echo 'coverage: scenario $n failed (see $out/scenarios/$n.log)' >&2; exit 1; }"
done | "$progress" "coverage: scenarios" --unit scenarios --jobs "$(nproc)" --parallel \
    --durations build/coverage-durations.json
args=()
for f in "$out"/scenarios/*.info; do args+=(-a "$f"); done
lcov -q "${rc[@]}" "${args[@]}" -o "$out/image-all.info"
lcov -q "${rc[@]}" --extract "$out/image-all.info" "$PWD/firmware/*" -o "$out/image.info"

# The host build, by the unit tests.
cmake --preset coverage > /dev/null
"$progress" "coverage: host build" --unit steps --log "$out/host-build.log" -- \
    cmake --build --preset coverage
find build/coverage-host -name '*.gcda' -delete
"$progress" "coverage: unit tests" --unit tests --log "$out/host-tests.log" -- \
    ctest --preset coverage -j "$(nproc)" ||
    { echo "coverage: unit tests failed (see $out/host-tests.log)" >&2; exit 1; }
echo "coverage: merging the tracefiles and writing the HTML" >&2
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
