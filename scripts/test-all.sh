#!/usr/bin/env bash
# Builds everything and runs the whole test suite: natively with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the 32-bit Windows
# build under wine; also builds the optimised libplinkard.so with the tools
# and runs the main job's demo on it, builds the x86-64 DLL, and checks the
# export tables of all three libraries. What users get is tested too: the
# install with hosts built against it (CMake and pkg-config), the .deb
# installed and removed, hosts linked against both Windows import libraries,
# the version resources, and the Windows SDK zip of both DLLs. Then the
# threaded areas run under ThreadSanitizer and each fuzz target for a short
# while (both with clang).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

# One run at a time per checkout: the build trees below are shared.
exec 9>"$root/.test-all.lock"
flock 9

status=0
run() { echo "== $*"; "$@" || status=1; }

# Native, sanitized: every test case is its own CTest test.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLINKARD_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
run ctest --test-dir build-asan -j "$jobs" --output-on-failure

# The product as a host loads it: optimised, unsanitized.
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$jobs"
run ctest --test-dir build -R '^(exports$|sdk\.)' --output-on-failure
# The main job's demo on that build: both programs, end to end.
run bash scripts/demo.sh build

# Windows, 32-bit, under wine in a prefix of its own.
cmake -S . -B build-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
  -DPLINKARD_BENCH=OFF -DPLINKARD_SDK_OTHER_BUILD_DIR="$root/build-x86_64" >/dev/null
cmake --build build-i686 -j "$jobs"
export WINEPREFIX=$root/build-i686/wineprefix WINEARCH=win32 WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
fi
run ctest --test-dir build-i686 -j "$jobs" -E '^sdk\.zip$' --output-on-failure
wineserver -k >/dev/null 2>&1 || true

# Windows, 64-bit: built, its export table checked.
cmake -S . -B build-x86_64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake \
  -DPLINKARD_TESTS=OFF -DPLINKARD_BENCH=OFF -DPLINKARD_TOOLS=OFF >/dev/null
cmake --build build-x86_64 -j "$jobs"
run python3 tests/exports/check_exports.py --dll build-x86_64/plinkard.dll \
  --objdump x86_64-w64-mingw32-objdump
run ctest --test-dir build-x86_64 -j "$jobs" --output-on-failure
# The SDK zip: both Windows builds together.
run ctest --test-dir build-i686 -R '^sdk\.zip$' --output-on-failure
wineserver -k >/dev/null 2>&1 || true

# ThreadSanitizer over the areas whose code runs threads: the transfer (the
# acknowledgement thread, also over a TLS session), the server and the tools (the server and the
# command-line host built the same way, started by the tests). A report of
# any of these processes lands in build-tsan/tsan.<pid> and fails the run.
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLINKARD_TSAN=ON -DPLINKARD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target transfer_tests server_tests tools_tests tls_tests tls_session_tests \
  plinkard-server
rm -f build-tsan/tsan.*
run env TSAN_OPTIONS="log_path=$root/build-tsan/tsan" \
  ctest --test-dir build-tsan -j "$jobs" -L '^(transfer|server|tools|tls|tls_session)$' --output-on-failure
if compgen -G "build-tsan/tsan.*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  cat build-tsan/tsan.*
  status=1
fi

# Every fuzz target for 30 seconds, as many at once as there are cores.
run bash tests/fuzz/run.sh 30 "$jobs"

if [ "$status" -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit "$status"
