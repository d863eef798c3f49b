#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time on a copy of its committed corpus.
#   tools/fuzz.sh [seconds-per-target] [build-dir]
#   tools/fuzz.sh long [build-dir]     20 minutes a target, one after the other (./test never runs it)
# Defaults: 10 seconds, build-fuzz. The build folder must be configured with clang and
# -DSTATION_FUZZ=ON (see tools/fuzz.md). Exits non-zero when any target reports a finding. Each
# target's line gives its runs, runs a second and the coverage libFuzzer last reported (cov:).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
# At 8,300 runs a second, the ten million runs a long run is meant to give.
if [ "$seconds" = long ]; then
    seconds=1200
fi
build=${2:-$root/build-fuzz}
targets=(fuzz_frameparser fuzz_cardimage fuzz_settings fuzz_readersim fuzz_pcscanswers fuzz_receiptrows
    fuzz_storeconfig fuzz_cashdeskrows)

if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [seconds-per-target|long] [build-dir]" >&2
    exit 2
fi
case $build in /*) ;; *) build=$PWD/$build ;; esac

# Each run works in its own folder under the build tree, so the committed corpus is never written
# and the grown corpus and any crash input stay there for a look afterwards.
work=$build/fuzz-run
rm -rf "$work"
mkdir -p "$work"
export QT_QPA_PLATFORM=offscreen

# libFuzzer names an input after its SHA-1, so an input from the committed corpus can be named back.
committedAs() {
    local sum file
    sum=$(sha1sum <"$2" | cut -d' ' -f1)
    for file in "$root/tests/fuzz/corpus/$1"/*; do
        if [ -f "$file" ] && [ "$(sha1sum <"$file" | cut -d' ' -f1)" = "$sum" ]; then
            echo " (committed corpus: ${file#"$root"/})"
            return
        fi
    done
}

ran=0
findings=0
for target in "${targets[@]}"; do
    binary=$build/tests/fuzz/$target
    if [ ! -x "$binary" ]; then
        echo "$target: not built, skipped"
        continue
    fi
    dir=$work/$target
    mkdir -p "$dir/corpus"
    if [ -d "$root/tests/fuzz/corpus/$target" ]; then
        cp -r "$root/tests/fuzz/corpus/$target/." "$dir/corpus/"
    fi
    options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=60 -artifact_prefix="$dir/")
    if [ -f "$root/tests/fuzz/$target.dict" ]; then
        options+=(-dict="$root/tests/fuzz/$target.dict")
    fi

    "$binary" "${options[@]}" "$dir/corpus" >"$dir/log.txt" 2>&1
    status=$?
    ran=$((ran + 1))
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.txt" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log.txt" | tail -n 1)
    coverage=$(grep -o 'cov: [0-9]*' "$dir/log.txt" | tail -n 1)
    artifacts=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort)
    if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
        findings=$((findings + 1))
        echo "$target: FINDING after ${executions:-?} executions (exit $status)"
        grep -E 'ERROR|runtime error|check failed|SUMMARY|fatal|simulator gave' "$dir/log.txt" | head -n 20
        for artifact in $artifacts; do
            echo "  input: $artifact$(committedAs "$target" "$artifact")"
        done
        echo "  log: $dir/log.txt"
    else
        echo "$target: ${executions:-?} executions in ${seconds}s (${rate:-?}/s, ${coverage:-cov: ?}), no finding"
    fi
done

if [ "$ran" -eq 0 ]; then
    echo "no fuzz target found in $build/tests/fuzz; configure with clang and -DSTATION_FUZZ=ON" >&2
    exit 2
fi
[ "$findings" -eq 0 ]
