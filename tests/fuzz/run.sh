#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for SECONDS
# (default 60) from a freshly made seed corpus, at most JOBS at once
# (default: the number of cores). A crash, a sanitizer report or a failed
# check leaves its input in build-fuzz/artifacts/ and makes the script fail;
# build-fuzz/corpus/ keeps what each target found.
#   tests/fuzz/run.sh [SECONDS [JOBS]]
# FUZZ_TARGETS="recv ini" runs only those; FUZZ_OUT names another build
# directory (default build-fuzz).
# An artifact is replayed with: build-fuzz/<target>_fuzzer <file>
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
secs=${1:-60}
jobs=${2:-$(nproc)}
out=$root/${FUZZ_OUT:-build-fuzz}
read -r -a targets <<<"${FUZZ_TARGETS:-unpack infofile mergelist recv ini server}"

CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLINKARD_FUZZ=ON \
  -DPLINKARD_TESTS=OFF -DPLINKARD_BENCH=OFF -DPLINKARD_SDK_TESTS=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target plinkard_fuzzers >/dev/null
rm -rf "$out/corpus" "$out/artifacts"
mkdir -p "$out/artifacts"
python3 tests/fuzz/make_seeds.py "$out/corpus"

fuzz() {
  local t=$1
  "$out/${t}_fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=20000 \
    -dict="$root/tests/fuzz/$t.dict" -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 \
    "$out/corpus/$t" >"$out/$t.log" 2>&1
}

declare -A pid_of
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
done

status=0
for t in "${targets[@]}"; do
  if wait "${pid_of[$t]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$t.log" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' || echo "")
  printf '%-10s %-6s %10s runs in %ss  %s\n' "$t" "$result" "$runs" "$secs" "$cov"
  grep -h 'passed over' "$out/$t.log" || true
  [ "$result" = ok ] || tail -40 "$out/$t.log"
done
ls "$out/artifacts" | grep -q . && { echo "artifacts:"; ls "$out/artifacts"; status=1; }
exit "$status"
