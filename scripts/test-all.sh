#!/usr/bin/env bash
# Builds everything and runs the whole test suite, in stages that each can
# also run alone (scripts/ci/NAME.sh):
#   asan         natively with AddressSanitizer and UndefinedBehaviorSanitizer
#   release-sdk  the optimised libplinkard.so and tools: export table, the
#                install, pkg-config and CMake hosts, the .deb, the demo
#   win32-wine   plinkard.dll for i686 and its whole suite under wine
#   win64-wine   the x86-64 DLL and its suite under wine64 (a Makefile build
#                with -j), and the Windows SDK zip of both
#   tsan         the threaded areas under ThreadSanitizer (clang)
#   fuzz         each fuzz target for 30 seconds (clang)
# Each stage prints one result line; the end sums up every stage with its
# time, and names each failed stage with what failed in it. The full output
# of each stage is also in build-logs/NAME.log.

set -uo pipefail
# The dependencies first, here: when their install fails, the summary still
# comes, naming the install as the failed step.
if [ -z "${PLINKARD_CI_DEPS_DONE:-}" ]; then
  top=$(cd "$(dirname "$0")/.." && pwd)
  mkdir -p "$top/build-logs"
  start=$(date +%s)
  bash "$top/scripts/install-deps.sh" 2>&1 | tee "$top/build-logs/install.log"
  code=${PIPESTATUS[0]}
  export PLINKARD_INSTALL_RESULT="$code $(($(date +%s) - start))"
  if [ "$code" != 0 ]; then
    echo
    echo "== summary"
    printf '  %-12s FAILED  %5ss\n' install "${PLINKARD_INSTALL_RESULT#* }"
    echo "      scripts/install-deps.sh exited $code (see build-logs/install.log); no stage ran"
    echo "SOME TESTS FAILED"
    exit 1
  fi
  export PLINKARD_CI_DEPS_DONE=1
fi

# A network namespace of its own and the checkout's lock, once for every
# stage (scripts/ci/common.sh).
source "$(dirname "$0")/ci/common.sh"

stages=(asan release-sdk win32-wine win64-wine tsan fuzz)
mkdir -p build-logs
for s in "${stages[@]}"; do
  rm -f "build-logs/$s.result" "build-logs/$s.failed"
  bash "scripts/ci/$s.sh" 2>&1 | tee "build-logs/$s.log" || true
done

echo
echo "== summary"
status=0
if [ -n "${PLINKARD_INSTALL_RESULT:-}" ]; then
  printf '  %-12s passed  %5ss\n' install "${PLINKARD_INSTALL_RESULT#* }"
fi
for s in "${stages[@]}"; do
  if [ -f "build-logs/$s.result" ]; then
    read -r code secs <"build-logs/$s.result"
  else
    code=1 secs=?
  fi
  if [ "$code" = 0 ]; then
    printf '  %-12s passed  %5ss\n' "$s" "$secs"
  else
    status=1
    printf '  %-12s FAILED  %5ss\n' "$s" "$secs"
    if [ -s "build-logs/$s.failed" ]; then
      sed 's/^/      /' "build-logs/$s.failed"
    else
      echo "      the stage ended before it reported (see build-logs/$s.log)"
    fi
  fi
done
if [ "$status" -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit "$status"
