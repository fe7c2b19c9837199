#!/usr/bin/env bash
# Builds plinkard inside another project (tests/sdk/embed), by
# add_subdirectory and by FetchContent, once with the project's own build
# type and once with none. Each time the project must build the library and
# its own host only, link plinkard::plinkard and run the host, keep its
# cache (CMAKE_BUILD_TYPE) as it set it, keep its own cpack, and find none
# of plinkard's generated files at its top build folder. Then the
# top-level tree without GoogleTest: configure refuses where the tests are
# wanted, saying what to do, and goes through with them turned off.
#
# usage: embed_test.sh VERSION C_COMPILER GENERATOR
set -euo pipefail
version=$1 cc=$2 generator=$3
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/plinkard-embed.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "embed test: $*" >&2; exit 1; }
cache() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

for how in subdirectory fetchcontent; do
  for build_type in Debug ""; do
    tree=$work/$how-${build_type:-none}
    what="$how, build type '${build_type}'"
    cmake -S "$here/embed" -B "$tree" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_BUILD_TYPE="$build_type" -DEMBED_HOW=$how -DPLINKARD_SOURCE="$source_dir" \
      >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "$what: configure failed"; }
    [ "$(cache "$tree" CMAKE_BUILD_TYPE)" = "$build_type" ] ||
      fail "$what: the cache's CMAKE_BUILD_TYPE is now '$(cache "$tree" CMAKE_BUILD_TYPE)'"
    for option in PLINKARD_TESTS PLINKARD_BENCH PLINKARD_TOOLS PLINKARD_SDK_TESTS PLINKARD_PACKAGING; do
      [ "$(cache "$tree" $option)" = OFF ] || fail "$what: $option is '$(cache "$tree" $option)'"
    done
    grep -q '^set(CPACK_PACKAGE_NAME "embedding_host")$' "$tree/CPackConfig.cmake" ||
      fail "$what: the project's cpack is not its own"
    if grep -E 'plinkard developers|libplinkard|cpack_options|COMPONENT_INSTALL' "$tree/CPackConfig.cmake" >&2; then
      fail "$what: plinkard's packaging reached the project's cpack"
    fi
    [ ! -e "$tree/include" ] && [ ! -e "$tree/package" ] ||
      fail "$what: plinkard's generated files at the project's top build folder"
    cmake --build "$tree" -j "$(nproc)" >"$work/build.log" 2>&1 ||
      { tail -50 "$work/build.log"; fail "$what: build failed"; }
    # What was built: the host and the shared library, nothing else.
    (cd "$tree" && find . -path '*/CMakeFiles' -prune -o -type f \
      \( -perm -u+x -o -name '*.a' -o -name '*.so*' \) -print | sed 's|^\./||; s|.*/||' | sort) \
      >"$work/built"
    printf '%s\n' host libplinkard.so.$version | diff -u - "$work/built" >&2 ||
      fail "$what: built more or less than the library and the host (- wanted, + found)"
    python3 "$here/run_host.py" --version "$version" "$tree/host"
  done
done

# The top-level tree with no GoogleTest where it looks.
cmake -S "$source_dir" -B "$work/no-gtest" -G "$generator" -DPLINKARD_GTEST_DIR="$work/none" \
  >"$work/configure.log" 2>&1 && fail "configure without GoogleTest went through with the tests wanted"
grep -q 'PLINKARD_TESTS=OFF' "$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure without GoogleTest does not say how to go without"; }
grep -q 'googletest' "$work/configure.log" ||
  { cat "$work/configure.log"; fail "configure without GoogleTest does not say what to install"; }
rm -rf "$work/no-gtest"
cmake -S "$source_dir" -B "$work/no-gtest" -G "$generator" -DPLINKARD_GTEST_DIR="$work/none" \
  -DPLINKARD_TESTS=OFF -DPLINKARD_BENCH=OFF -DPLINKARD_SDK_TESTS=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure with the tests turned off failed"; }
echo "embed test: embedded four ways, each building the library and the host only"
