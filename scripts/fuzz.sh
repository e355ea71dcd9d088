#!/usr/bin/env bash
# Fuzzes each target of fuzz/ with libFuzzer for the given seconds, starting from its seed corpus.
# The fuzz build (build-fuzz/) uses clang 19, which compiles our C++23 against the same libstdc++
# as the main build, with AddressSanitizer (leak checks included) and UndefinedBehaviorSanitizer
# turned into crashes. The inputs it finds go to build-fuzz/corpus/<target>/ (never into git);
# an input that crashed, leaked, hung or ran out of memory is copied into fuzz/corpus/<target>/
# so that it stays a test of the normal build. Targets run two at a time (one per core).
#
#   scripts/fuzz.sh [seconds per target, default 600] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(filter sort cron index jwt path multipart json_body thumb import request s3_xml h2)
fi
command -v clang++-19 > /dev/null || { echo "clang++-19 is missing: scripts/install-deps.sh"; exit 1; }

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DKD_SANITIZE=address,undefined,fuzzer-no-link \
  -DKD_FUZZ_ENGINE=-fsanitize=fuzzer -DKD_BUILD_BENCH=OFF > /dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build build-fuzz -j2 --target "${build_targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target and leaves its log in build-fuzz/logs/<target>.log.
fuzz_one() {
  local t=$1 corpus=build-fuzz/corpus/$1 findings=build-fuzz/findings/$1/
  mkdir -p "$corpus" "$findings" build-fuzz/logs
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings" "$corpus" "fuzz/corpus/$t" \
    > "build-fuzz/logs/$t.log" 2>&1 || true
}

# The figures of a finished run: executions per second, edges covered, corpus size, findings.
report() {
  local t=$1 log=build-fuzz/logs/$1.log findings=0
  local rate cov units
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "-")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo "-")
  units=$(find "build-fuzz/corpus/$t" -type f | wc -l)
  for f in "build-fuzz/findings/$t"/*; do
    [ -e "$f" ] || continue
    findings=$((findings + 1))
    cp "$f" "fuzz/corpus/$t/$(basename "$f" | cut -c1-20)"
  done
  printf '%-10s %10s %8s %8s %9s\n' "$t" "$rate" "$cov" "$units" "$findings"
}

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, two at a time"
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  fuzz_one "${targets[i]}" &
  if [ $((i + 1)) -lt ${#targets[@]} ]; then fuzz_one "${targets[i + 1]}" & fi
  wait
done
printf '%-10s %10s %8s %8s %9s\n' target execs/s edges inputs findings
for t in "${targets[@]}"; do report "$t"; done
