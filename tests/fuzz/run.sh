#!/usr/bin/env bash
# make fuzz: the libFuzzer builds (clang, ASan + UBSan) in build/fuzz, each target run for
# FUZZ_TIME seconds (default 120) from the seeds in the tree, on FUZZ_JOBS processes at once
# (libFuzzer's -fork; default one per core), its growing corpus kept in
# build/fuzz/corpus/TARGET. A finding is written to build/fuzz/findings/ and ends the run
# with status 1; keep it as a regression case in tests/fuzz/regressions/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/../.."
time_each=${FUZZ_TIME:-120}
jobs=${FUZZ_JOBS:-$(nproc)}
out=build/fuzz
progress=scripts/progress.py
cmake -S tests/fuzz -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
"$progress" "fuzz: build" --log "$out/build.log" -- cmake --build "$out" ||
    { echo "fuzz: the build failed (see $out/build.log)" >&2; exit 1; }
mkdir -p "$out/findings"
status=0
for target in scenario image gdb; do
    corpus="$out/corpus/$target"
    mkdir -p "$corpus"
    seeds=()
    case $target in
        scenario) seeds=(tests/fuzz/corpus/scenario tests/system tests/runner) ;;
        image) seeds=("$out/fuzz-seeds/image") ;;
        gdb) seeds=(tests/fuzz/corpus/gdb) ;;
    esac
    [ -d "tests/fuzz/regressions/$target" ] && seeds+=("tests/fuzz/regressions/$target")
    max_len=$([ $target = image ] && echo 65536 || echo 4096)
    echo "fuzz: $target for ${time_each} s on $jobs processes"
    if ! "$progress" "fuzz: $target" --log "$out/$target.log" --seconds "$time_each" \
            --status 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' -- \
            "$out/fuzz_$target" "$corpus" "${seeds[@]}" -fork="$jobs" \
            -max_total_time="$time_each" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$out/findings/$target-"; then
        status=1
        echo "fuzz: $target found something: see $out/$target.log and $out/findings/" >&2
    fi
    grep -E '^#[0-9]+: cov:' "$out/$target.log" | tail -1 || true
    echo "fuzz: $target corpus: $(ls "$corpus" | wc -l) inputs, $(du -sk "$corpus" | cut -f1) KB"
done
exit $status
