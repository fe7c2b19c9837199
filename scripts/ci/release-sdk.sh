#!/usr/bin/env bash
# Stage: the product as a host loads it, optimised and unsanitized: the
# export table, what a user gets (the install with hosts built against it
# through CMake and pkg-config, the .deb installed and removed), and the main
# job's demo on that build, both programs end to end.
source "$(dirname "$0")/common.sh"
stage_begin release-sdk
if step "build: configure" cmake -S . -B build -G Ninja -DPython3_EXECUTABLE="$py" >/dev/null &&
   step "build: build" cmake --build build -j "$jobs"; then
  run_ctest build -R '^(exports$|sdk\.)'
  step "demo" bash scripts/demo.sh build
fi
stage_end
