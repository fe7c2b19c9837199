#!/usr/bin/env bash
# Runs the native (sanitized) and the 32-bit wine suites N times in a row
# (default 5), pinned to two cores, while a second copy of the suites (a
# clean clone of HEAD, built beside) runs in a loop on the same two cores:
# the time-dependent tests must hold on a loaded two-core machine. Each copy
# runs in a network namespace of its own. Run as root after test-all.sh (or
# the asan and win32-wine stages) has built build-asan, build and build-i686.
#   bash scripts/loaded-runs.sh [N [CORES]]      (CORES default: 0,1)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-5}
cores=${2:-0,1}
beside=/var/tmp/plinkard-beside
logs=$root/build-logs/loaded
mkdir -p "$logs"

for d in build-asan build-i686 build; do
  [ -d "$d" ] || { echo "loaded-runs.sh: $d is missing: run scripts/test-all.sh first" >&2; exit 1; }
done

echo "== building the second copy in $beside"
rm -rf "$beside"
git clone -q --no-hardlinks "$root" "$beside"
# Built, and run once, by the stages themselves: a stage that fails there
# still leaves its trees built.
(
  cd "$beside"
  env -u PLINKARD_CI_LOCKED -u PLINKARD_CI_NETNS bash scripts/ci/asan.sh || true
  env -u PLINKARD_CI_LOCKED -u PLINKARD_CI_NETNS bash scripts/ci/win32-wine.sh || true
  [ -x build-asan/tests/transfer_tests ] && [ -f build-i686/tests/transfer_tests.exe ]
) >"$logs/beside-build.log" 2>&1 || { echo "the second copy did not build: $logs/beside-build.log" >&2; exit 1; }

# suite DIR TREE ARCH: one CTest run of a build tree, pinned, in the
# caller's namespace.
suite() {
  local dir=$1 tree=$2
  if [ "$tree" = build-i686 ]; then
    export WINEPREFIX=$dir/build-i686/wineprefix WINEARCH=win32 WINEDEBUG=-all LC_ALL=C.UTF-8
  fi
  taskset -c "$cores" ctest --test-dir "$dir/$tree" -j 2 --output-on-failure -E '^sdk\.zip$'
}
export -f suite
export cores

echo "== the second copy starts its loop"
unshare -n bash -c '
  ip link set lo up
  while :; do
    bash -c "suite '"$beside"' build-asan" >/dev/null 2>&1
    bash -c "suite '"$beside"' build-i686" >/dev/null 2>&1
    wineserver -k >/dev/null 2>&1 || true
  done' &
loop=$!
# The loop and everything it started go at the end; a part already gone is
# no failure of the run.
trap 'kill -- -$loop 2>/dev/null || true; kill $loop 2>/dev/null || true
      pkill -f "$beside" 2>/dev/null || true' EXIT

status=0
results=()
for tree in build-asan build-i686; do
  for i in $(seq 1 "$runs"); do
    log=$logs/$tree-$i.log
    start=$(date +%s)
    if unshare -n bash -c "ip link set lo up && suite '$root' $tree; r=\$?; wineserver -k >/dev/null 2>&1; exit \$r" \
         >"$log" 2>&1; then
      r=passed
    else
      r=FAILED
      status=1
    fi
    secs=$(($(date +%s) - start))
    results+=("$tree run $i: $r in ${secs}s")
    echo "   $tree run $i: $r in ${secs}s"
    [ "$r" = passed ] || grep -E '^\[  FAILED  \]|\*\*\*Failed|Timeout' "$log" | sort -u | head -20
  done
done
echo "== loaded runs on cores $cores, a second copy beside"
printf '%s\n' "${results[@]}"
exit "$status"
