#!/usr/bin/env bash
# Runs the command-line round trip (the main job's demo: plinkard against
# plinkard-server on loopback, both programs under memcheck) and every test
# binary under valgrind's memcheck, on a build of its own (build-valgrind:
# Debug, no sanitizers). Not part of test-all: it takes many minutes.
# Prints for each run the test outcome, memcheck's errors, the bytes lost
# definitely, indirectly and possibly, and the time; fails when memcheck
# reports an error or a definite or indirect leak, or a run fails.
# Run it inside a network namespace of its own, as the tests:
#   unshare -n bash -c 'ip link set lo up && scripts/valgrind.sh [JOBS]'
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${1:-4}
build=build-valgrind
logs=$root/$build/memcheck

if ! command -v valgrind >/dev/null; then
  echo "valgrind is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLINKARD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -rf "$logs"
mkdir -p "$logs"

memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30)

# The demo finds its programs under BUILD_DIR/tools/: there, each is a
# wrapper that starts the real program under memcheck.
wrapped=$build/memcheck/wrapped
for p in plinkard/plinkard plinkard-server/plinkard-server; do
  mkdir -p "$wrapped/tools/$(dirname "$p")"
  cat >"$wrapped/tools/$p" <<EOF
#!/bin/sh
exec ${memcheck[*]} --log-file=$logs/demo-$(basename "$p").%p.log $root/$build/tools/$p "\$@"
EOF
  chmod +x "$wrapped/tools/$p"
done

run_one() {
  local name=$1
  shift
  local start end rc=0
  start=$(date +%s.%N)
  "$@" >"$logs/$name.out" 2>&1 || rc=$?
  end=$(date +%s.%N)
  awk -v n="$name" -v rc="$rc" -v a="$start" -v b="$end" 'BEGIN {printf "%s %s %.1f\n", n, rc, b - a}' \
    >"$logs/$name.result"
}

declare -a names
running=0
launch() {
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$@" &
  names+=("$1")
  running=$((running + 1))
}

# Memcheck runs a child of posix_spawnp as a plain fork, so a program that
# cannot be started is never reported to the parent: the tests of a missing
# gzip program cannot pass under it.
declare -A skip=(
  [package_tests]="GzipTest.RunsAProgramAndLeavesOneThatOverrunsRunning:GzipTest.CompressingLeavesNoTemporaryFileWhateverTheProgramDoes:CompressedTest.PackingFailuresOfTheProgramDeleteThePackageAndEveryTemporaryFile"
  [jobs_tests]="DirectJobsTest.SendForAllCompressedFailureIsLogged"
  # Its table has "RunProgram of a missing program".
  [status_tests]="ErrorNumbers.EachFailingCallSetsTheNumberingItsInterfaceNames"
)

launch demo bash scripts/demo.sh "$wrapped"
for t in "$build"/tests/*_tests; do
  n=$(basename "$t")
  filter=${skip[$n]:+--gtest_filter=-${skip[$n]}}
  # Each binary runs from its own folder, as CTest runs it.
  launch "$n" bash -c "cd '$root/$build/tests' && exec ${memcheck[*]} --log-file='$logs/$n.%p.log' '$root/$t' $filter"
done
wait

# Sums one figure over the logs of a run (several processes for the demo).
sum() {
  local pattern=$1 files=("${@:2}")
  cat "${files[@]}" 2>/dev/null | sed -n "s/.*$pattern *\([0-9,]*\) bytes.*/\1/p" | tr -d , |
    awk '{s += $1} END {print s + 0}'
}

status=0
printf '%-18s %-7s %7s %12s %12s %12s %8s\n' run outcome errors definitely indirectly possibly seconds
for n in "${names[@]}"; do
  read -r _ rc secs <"$logs/$n.result"
  files=("$logs/$n".*.log)
  [ "$n" = demo ] && files=("$logs"/demo-*.log)
  errors=$(cat "${files[@]}" 2>/dev/null | sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' |
           tr -d , | awk '{s += $1} END {print s + 0}')
  definite=$(sum "definitely lost:" "${files[@]}")
  indirect=$(sum "indirectly lost:" "${files[@]}")
  possible=$(sum "possibly lost:" "${files[@]}")
  outcome=ok
  [ "$rc" -eq 0 ] || outcome="rc=$rc"
  printf '%-18s %-7s %7s %12s %12s %12s %8s\n' "$n" "$outcome" "$errors" "$definite" "$indirect" \
    "$possible" "$secs"
  if [ "$rc" -ne 0 ] || [ "$errors" -ne 0 ]; then status=1; fi
done
# Children that only started another program leave a log without a summary.
echo "processes checked to their end: $(grep -l 'ERROR SUMMARY' "$logs"/*.log | wc -l); logs in $logs"
exit "$status"
