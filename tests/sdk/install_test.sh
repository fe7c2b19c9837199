#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves the prefix elsewhere (an
# install must not depend on where it was made), and builds the test host
# against it both ways a user would: find_package(plinkard) with the
# imported target, and pkg-config. Both hosts run and are checked. Each
# component the packages are made of is also installed alone and held to
# its own share of the files.
#
# usage: install_test.sh BUILD_DIR VERSION C_COMPILER MAN_PAGES(ON/OFF)
set -euo pipefail
build=$1 version=$2 cc=$3 man=$4
here=$(cd "$(dirname "$0")" && pwd)
major=${version%%.*}
work=$(mktemp -d "${TMPDIR:-/tmp}/plinkard-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/made" >"$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install failed"; }
mv "$work/made" "$work/prefix"
prefix=$work/prefix
# The library's folder: the one with the pkg-config file (lib/ may also
# hold the systemd unit).
libdir=$(cd "$prefix" && for d in lib*/pkgconfig lib/*/pkgconfig; do
  if [ -d "$d" ]; then echo "$d"; break; fi
done)
libdir=${libdir%/pkgconfig}

want=(bin/plinkard bin/plinkard-server include/plinkard.h include/plinkard_version.h
      "$libdir/libplinkard.so.$version" "$libdir/cmake/plinkard/plinkardConfig.cmake"
      "$libdir/cmake/plinkard/plinkardConfigVersion.cmake"
      "$libdir/cmake/plinkard/plinkardTargets.cmake" "$libdir/pkgconfig/plinkard.pc"
      share/doc/plinkard/README.md share/doc/plinkard/LICENSE
      share/doc/plinkard/docs/api.md share/doc/plinkard/docs/examples/sample.c
      lib/systemd/system/plinkard-server.service share/bash-completion/completions/plinkard
      etc/logrotate.d/plinkard-server)
if [ "$man" = ON ]; then
  want+=(share/man/man1/plinkard.1.gz share/man/man1/plinkard-server.1.gz)
fi
for f in "${want[@]}"; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
# The run-time name and the link-time name lead to the versioned file.
[ "$(readlink "$prefix/$libdir/libplinkard.so.$major")" = "libplinkard.so.$version" ] ||
  fail "libplinkard.so.$major does not lead to libplinkard.so.$version"
[ "$(readlink "$prefix/$libdir/libplinkard.so")" = "libplinkard.so.$major" ] ||
  fail "libplinkard.so does not lead to libplinkard.so.$major"
soname=$(readelf -d "$prefix/$libdir/libplinkard.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libplinkard.so.$major" ] || fail "SONAME is '$soname', want libplinkard.so.$major"
grep -q "^#define PLINKARD_VERSION_STRING \"$version\"$" "$prefix/include/plinkard_version.h" ||
  fail "plinkard_version.h does not say $version"
if [ "$man" = ON ]; then
  zcat "$prefix/share/man/man1/plinkard.1.gz" | grep "^\.TH PLINKARD .*\"plinkard $version\"" >/dev/null ||
    fail "plinkard.1 does not carry version $version"
  # The sections a reader of a manual page looks for, the exit table among
  # them with the program's own rows.
  page=$(zcat "$prefix/share/man/man1/plinkard.1.gz")
  for section in '"EXIT STATUS"' ENVIRONMENT FILES; do
    grep -qx "\.SH $section" <<<"$page" || fail "plinkard.1 has no $section section"
  done
  grep -q '^\.B PLINKARD_PASSWORD$' <<<"$page" || fail "plinkard.1 does not name PLINKARD_PASSWORD"
  grep -A2 '^\.B 130$' <<<"$page" | grep -q 'Ctrl' || fail "plinkard.1 has no exit status 130"
fi

# The components the packages are made of, each installed alone: what it
# must hold, and what belongs to another one.
component_files() {
  (cd "$work/component-$1" && find . ! -type d | sed 's|^\./||' | sort)
}
for row in "runtime|$libdir/libplinkard.so.$version $libdir/libplinkard.so.$major|bin/ include/ $libdir/libplinkard.so$ cmake pkgconfig share/man"\
           "development|include/plinkard.h $libdir/libplinkard.so $libdir/pkgconfig/plinkard.pc $libdir/cmake/plinkard/plinkardConfig.cmake|bin/ \.so\.[0-9] share/man systemd"\
           "tools|bin/plinkard bin/plinkard-server lib/systemd/system/plinkard-server.service share/bash-completion/completions/plinkard etc/logrotate.d/plinkard-server|include/ \.so cmake pkgconfig"; do
  IFS='|' read -r component wanted unwanted <<<"$row"
  cmake --install "$build" --prefix "$work/component-$component" --component "$component" \
    >>"$work/install.log" || { cat "$work/install.log"; fail "installing the $component component failed"; }
  for f in $wanted; do
    [ -e "$work/component-$component/$f" ] || [ -L "$work/component-$component/$f" ] ||
      fail "the $component component lacks $f"
  done
  for pattern in $unwanted; do
    if component_files "$component" | grep -E -- "$pattern" >&2; then
      fail "the $component component holds files of another (above, matching $pattern)"
    fi
  done
done
if [ "$man" = ON ]; then
  [ -f "$work/component-tools/share/man/man1/plinkard.1.gz" ] || fail "the tools component lacks plinkard.1.gz"
fi
# The packages' own files (copyright, changelog) come only with a component.
if [ -e "$prefix/share/doc/libplinkard$major" ]; then fail "a plain install holds share/doc/libplinkard$major"; fi

# find_package: the version file accepts this major version and refuses the
# next one.
consumer=$here/consumer
cmake -S "$consumer" -B "$work/cmake-host" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DPLINKARD_WANT_VERSION="$major.0" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"; fail "find_package(plinkard $major.0) failed"; }
cmake --build "$work/cmake-host" >"$work/build.log" 2>&1 || {
  cat "$work/build.log"; fail "the find_package host did not build"; }
python3 "$here/run_host.py" --version "$version" "$work/cmake-host/host"
if cmake -S "$consumer" -B "$work/cmake-too-new" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DPLINKARD_WANT_VERSION="$((major + 1)).0" >/dev/null 2>&1; then
  fail "find_package(plinkard $((major + 1)).0) accepted version $version"
fi

# pkg-config.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion plinkard)" = "$version" ] ||
  fail "pkg-config --modversion says '$(pkg-config --modversion plinkard)'"
# shellcheck disable=SC2046
"$cc" -o "$work/pc-host" $(pkg-config --cflags plinkard) "$here/host.c" "$here/host_posix.c" \
  $(pkg-config --libs plinkard) || fail "the pkg-config host did not build"
LD_LIBRARY_PATH=$prefix/$libdir python3 "$here/run_host.py" --version "$version" "$work/pc-host"
echo "install test: installed, moved, and both hosts built and ran"
