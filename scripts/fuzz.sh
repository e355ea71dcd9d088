#!/usr/bin/env bash
# Fuzzes each target of fuzz/ with AFL++ (its classic GCC instrumentation, which works with our
# compiler; AddressSanitizer and UndefinedBehaviorSanitizer on) for the given seconds, starting
# from the target's seed corpus. The targets keep their replay driver: AFL++ runs them on one
# input file at a time (its "@@" mode) through its fork server. The build lives in build-fuzz/, the findings in
# build-fuzz/findings/<target>/ (never in git); each input that crashed is copied into
# fuzz/corpus/<target>/ so that it stays a test of the normal build.
#
#   scripts/fuzz.sh [seconds per target, default 600] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(filter sort cron index jwt path multipart json_body thumb)
fi
command -v afl-fuzz > /dev/null || { echo "afl-fuzz is missing: apt-get install afl++"; exit 1; }

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=afl-gcc -DCMAKE_CXX_COMPILER=afl-g++ -DKD_SANITIZE=address,undefined \
  -DKD_BUILD_BENCH=OFF -DKD_FUZZ_ENGINE= > /dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
AFL_QUIET=1 cmake --build build-fuzz -j2 --target "${build_targets[@]}"

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=1
printf '%-10s %12s %10s %8s %6s\n' target execs/s coverage crashes hangs
for t in "${targets[@]}"; do
  out="build-fuzz/findings/$t"
  rm -rf "$out"
  mkdir -p build-fuzz/findings
  afl-fuzz -i "fuzz/corpus/$t" -o "$out" -V "$seconds" -m none -t 2000 -- \
    "build-fuzz/fuzz/fuzz_$t" @@ > "build-fuzz/findings-$t.log" 2>&1 || true
  stats="$out/default/fuzzer_stats"
  value() { grep "^$1 " "$stats" | sed 's/.*: //'; }
  printf '%-10s %12s %10s %8s %6s\n' "$t" "$(value execs_per_sec)" "$(value bitmap_cvg)" \
    "$(value saved_crashes)" "$(value saved_hangs)"
  for crash in "$out"/default/crashes/id:*; do
    [ -e "$crash" ] || continue
    cp "$crash" "fuzz/corpus/$t/crash-$(basename "$crash" | cut -c4-9)"
  done
done
