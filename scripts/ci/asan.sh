#!/usr/bin/env bash
# Stage: the whole suite natively, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; every test case is its own CTest test. Also
# the language hosts and documentation checks that run natively.
source "$(dirname "$0")/common.sh"
stage_begin asan
if step "build-asan: configure" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
     -DPLINKARD_SANITIZE=ON -DPython3_EXECUTABLE="$py" >/dev/null &&
   step "build-asan: build" cmake --build build-asan -j "$jobs"; then
  run_ctest build-asan -j "$jobs"
fi
stage_end
