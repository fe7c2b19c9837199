#!/usr/bin/env bash
# Stage: ThreadSanitizer (clang) over the areas whose code runs threads: the
# transfer (the acknowledgement thread, also over a TLS session), the server
# and the tools (the server and the command-line host built the same way,
# started by the tests). A report of any of these processes lands in
# build-tsan/tsan.<pid> and fails the stage.
source "$(dirname "$0")/common.sh"
stage_begin tsan
if step "build-tsan: configure" env CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLINKARD_TSAN=ON -DPLINKARD_BENCH=OFF \
     -DPython3_EXECUTABLE="$py" >/dev/null &&
   step "build-tsan: build" cmake --build build-tsan -j "$jobs" --target transfer_tests server_tests \
     tools_tests tls_tests tls_session_tests plinkard-server; then
  rm -f build-tsan/tsan.*
  # The suppressions file says which report of a library it hides, and why.
  TSAN_OPTIONS="log_path=$root/build-tsan/tsan suppressions=$root/scripts/ci/tsan-suppressions.txt" \
    run_ctest build-tsan -j "$jobs" -L '^(transfer|server|tools|tls|tls_session)$'
  if compgen -G "build-tsan/tsan.*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    cat build-tsan/tsan.*
    fail "ThreadSanitizer reports: $(ls build-tsan/tsan.* | tr '\n' ' ')"
  fi
fi
stage_end
