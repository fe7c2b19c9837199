#!/usr/bin/env bash
# Stage: the 32-bit Windows build (the main product, plinkard.dll for i686)
# and its whole suite under wine, in a prefix of its own. The TLS tests talk
# to the native optimised plinkard-server, which is built first if missing.
source "$(dirname "$0")/common.sh"
stage_begin win32-wine
if step "build: plinkard-server" bash -c "cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=$py >/dev/null &&
     cmake --build build -j $jobs --target plinkard-server" &&
   step "build-i686: configure" cmake -S . -B build-i686 -G Ninja \
     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake -DPLINKARD_BENCH=OFF \
     -DPLINKARD_SDK_OTHER_BUILD_DIR="$root/build-x86_64" -DPython3_EXECUTABLE="$py" >/dev/null &&
   step "build-i686: build" cmake --build build-i686 -j "$jobs"; then
  wine_prefix build-i686 win32
  # The SDK zip needs the x86-64 build too: the win64 stage runs it.
  run_ctest build-i686 -j "$jobs" -E '^sdk\.zip$'
fi
stage_end
