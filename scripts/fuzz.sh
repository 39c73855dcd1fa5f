#!/usr/bin/env bash
# Builds the fuzz targets (a clang build of their own in ./build-fuzz, see
# fuzz/CMakeLists.txt) and runs each one for a bounded time on its committed
# seeds. Fails when a target finds a fault; what it found is left in
# build-fuzz/runs/<target>/ (crash-*, timeout-*, leak-* and the log).
#   scripts/fuzz.sh [seconds per target (default 10)] [target name regex]
# Longer runs by hand, e.g.: build-fuzz/protobuf_fuzz -runs=10000000 DIR SEEDS
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
only="${2:-.}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [ ! -f build-fuzz/build.ninja ]; then
  cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
fi
cmake --build build-fuzz
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
while IFS=$'\t' read -r name program seeds options; do
  [[ "$name" =~ $only ]] || continue
  run="build-fuzz/runs/$name"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  # shellcheck disable=SC2086  # the options are separate words
  if "$program" $options -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$run/" "$run/corpus" "$seeds" >"$run/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log")
    echo "ok - $name: ${runs:-?} runs in ${seconds} s"
  else
    echo "FAIL - $name: see $run/log"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|[a-z_]+_fuzz: )" "$run/log" | head -5 || true
    failed+=("$name")
  fi
done < build-fuzz/fuzz-targets.txt
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that found faults: ${failed[*]}"
  exit 1
fi
