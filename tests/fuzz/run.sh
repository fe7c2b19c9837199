#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for SECONDS
# (default 60), all three at once, from a freshly made seed corpus. Not part
# of the test suite or CI. A crash, a sanitizer report or a failed check
# leaves its input in build-fuzz/artifacts/ and makes the script fail.
#   tests/fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
secs=${1:-60}
out=$root/build-fuzz

CC=clang CXX=clang++ cmake -S tests/fuzz -B "$out" -G Ninja >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null
rm -rf "$out/corpus" "$out/artifacts"
mkdir -p "$out/artifacts"
python3 tests/fuzz/make_seeds.py "$out/corpus"

targets=(unpack infofile mergelist)
pids=()
for t in "${targets[@]}"; do
  "$out/${t}_fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=20000 \
    -dict="$root/tests/fuzz/$t.dict" -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 \
    "$out/corpus/$t" >"$out/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$t.log" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || echo "")
  printf '%-10s %-6s %10s runs in %ss  %s\n' "$t" "$result" "$runs" "$secs" "$cov"
  [ "$result" = ok ] || tail -40 "$out/$t.log"
done
ls "$out/artifacts" | grep -q . && { echo "artifacts:"; ls "$out/artifacts"; status=1; }
exit "$status"
