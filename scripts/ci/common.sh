# Sourced by every stage script: the checkout's root, the machine's cores,
# the system's own Python, and the stage's result line and failure list.
#
# A stage prints "== stage NAME: passed in Ns" or "== stage NAME: FAILED in
# Ns" as its last line and exits 0 or 1; what failed (a build, a CTest test,
# a GoogleTest case inside a test binary) is listed one per line in
# build-logs/NAME.failed, which test-all.sh gathers into its summary.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The calling script, wherever it was started from.
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cd "$root"
jobs=$(nproc)
# The interpreter the install step installs, not whichever comes first on
# PATH: the tests' Python helpers must meet what a Debian machine has.
py=/usr/bin/python3
export PATH=/usr/bin:$PATH
logs=$root/build-logs
mkdir -p "$logs"

if [ -z "${PLINKARD_CI_DEPS_DONE:-}" ]; then
  bash "$root/scripts/install-deps.sh"
  export PLINKARD_CI_DEPS_DONE=1
fi
# The tests listen on fixed loopback addresses and ports (6600 among them):
# in a network namespace of its own a run meets no server left running on
# the machine and no other run. Re-runs the calling script there, once.
if [ -z "${PLINKARD_CI_NETNS:-}" ]; then
  export PLINKARD_CI_NETNS=1
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && exec bash "$@"' netns "$self" "$@"
  fi
  echo "note: no network namespace of its own (not root, or unshare refused): the host's loopback"
fi
# One run at a time per checkout: the build trees are shared. test-all.sh
# takes the lock, the dependencies and the namespace once for all its stages.
if [ -z "${PLINKARD_CI_LOCKED:-}" ]; then
  exec 9>"$root/.test-all.lock"
  flock 9
  export PLINKARD_CI_LOCKED=1
fi

stage_name=
stage_start=0
stage_status=0
stage_failed=

stage_begin() {
  stage_name=$1
  stage_start=$(date +%s)
  stage_status=0
  stage_failed=$logs/$stage_name.failed
  : >"$stage_failed"
  echo "== stage $stage_name"
}

# fail WHAT: records a failure of the stage without ending it.
fail() {
  echo "$*" >>"$stage_failed"
  stage_status=1
}

# step WHAT COMMAND...: runs a command that is not a test run (a build, a
# check); its failure is recorded under WHAT.
step() {
  local what=$1
  shift
  echo "== $*"
  "$@" || fail "$what"
}

# run_ctest BUILD_DIR [CTEST ARGS...]: runs CTest and records every failed
# test, and inside a binary that runs as one test (under wine) every failed
# GoogleTest case.
run_ctest() {
  local dir=$1
  shift
  local out
  out=$(mktemp)
  echo "== ctest --test-dir $dir $*"
  if ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$out"; then
    rm -f "$out"
    return 0
  fi
  local listed=0
  if [ -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
    sed "s|^[0-9]*:|$dir: |" "$dir/Testing/Temporary/LastTestsFailed.log" >>"$stage_failed"
    listed=1
  fi
  # "[  FAILED  ] Suite.Case" lines, without the closing summary's counts.
  grep -E '^\[  FAILED  \] [A-Za-z_]' "$out" | sed -E 's/^\[  FAILED  \] //; s/ \([0-9]+ ms\)$//; s/, where .*//' |
    sort -u | sed "s|^|$dir:   case |" >>"$stage_failed" || true
  [ "$listed" = 1 ] || echo "$dir: ctest failed" >>"$stage_failed"
  stage_status=1
  rm -f "$out"
}

# The wine prefix of a Windows build tree, made once.
wine_prefix() {
  local dir=$1 arch=$2
  export WINEPREFIX=$root/$dir/wineprefix WINEARCH=$arch WINEDEBUG=-all LC_ALL=C.UTF-8
  # A wineserver of this prefix left from a run outside this network
  # namespace would own the sockets there.
  wineserver -k >/dev/null 2>&1 || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
  fi
}

stage_end() {
  wineserver -k >/dev/null 2>&1 || true
  local secs=$(($(date +%s) - stage_start))
  if [ "$stage_status" -eq 0 ]; then
    echo "== stage $stage_name: passed in ${secs}s"
  else
    echo "== stage $stage_name: FAILED in ${secs}s"
    sed 's/^/   /' "$stage_failed"
  fi
  echo "$stage_status $secs" >"$logs/$stage_name.result"
  exit "$stage_status"
}
