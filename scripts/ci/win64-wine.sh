#!/usr/bin/env bash
# Stage: the x86-64 Windows build and its whole suite under wine64, its
# export table, and the SDK zip of both Windows builds. This build uses the
# Makefile generator with parallel jobs, as a user building by hand does, so
# that a dependency that only Ninja orders shows here.
source "$(dirname "$0")/common.sh"
stage_begin win64-wine
if step "build: plinkard-server" bash -c "cmake -S . -B build -G Ninja -DPython3_EXECUTABLE=$py >/dev/null &&
     cmake --build build -j $jobs --target plinkard-server" &&
   step "build-x86_64: configure" cmake -S . -B build-x86_64 -G "Unix Makefiles" \
     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake -DPLINKARD_BENCH=OFF \
     -DPLINKARD_TOOLS=OFF \
     -DPython3_EXECUTABLE="$py" >/dev/null &&
   step "build-x86_64: build (make -j)" cmake --build build-x86_64 -j "$jobs"; then
  step "exports: build-x86_64/plinkard.dll" "$py" tests/exports/check_exports.py \
    --dll build-x86_64/plinkard.dll --nm x86_64-w64-mingw32-nm
  wine_prefix build-x86_64 win64
  run_ctest build-x86_64 -j "$jobs"
  wineserver -k >/dev/null 2>&1 || true
  # The SDK zip: both Windows builds together.
  if [ -f build-i686/build.ninja ] || step "build-i686: configure" cmake -S . -B build-i686 -G Ninja \
       -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake -DPLINKARD_BENCH=OFF \
       -DPLINKARD_SDK_OTHER_BUILD_DIR="$root/build-x86_64" -DPython3_EXECUTABLE="$py" >/dev/null; then
    if step "build-i686: build" cmake --build build-i686 -j "$jobs"; then
      wine_prefix build-i686 win32
      run_ctest build-i686 -R '^sdk\.zip$'
    fi
  fi
fi
stage_end
