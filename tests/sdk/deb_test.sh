#!/usr/bin/env bash
# Builds the .deb with cpack and checks it: its fields, exactly the files it
# should hold, its shlibs and ldconfig trigger. Then installs it with dpkg -i,
# uses it (the tools, a host built with pkg-config and run by the system's
# loader) and removes it with dpkg -r, which must leave none of its files
# behind. The install happens in a private mount namespace over copy-on-
# write layers of /usr, /etc and /var, so the machine itself is untouched;
# where that cannot be set up (no overlay mounts) it happens on the machine,
# as in a CI container. It needs root; without root only the package is
# checked and the test reports itself skipped.
#
# usage: deb_test.sh BUILD_DIR VERSION C_COMPILER MAN_PAGES(ON/OFF)
set -euo pipefail
build=$1 version=$2 cc=$3 man=$4
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
major=${version%%.*}
work=$(mktemp -d "${TMPDIR:-/tmp}/plinkard-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "deb test: $*" >&2; exit 1; }

# The package is made as a packager makes it: from a tree configured for
# the prefix /usr (this build's own when it is one, else one beside it,
# BUILD_DIR/deb-tree, with the product only).
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
tree=$build
if ! cache CMAKE_INSTALL_PREFIX | grep -Eq '^/usr/?$'; then
  tree=$build/deb-tree
  cmake -S "$source_dir" -B "$tree" -G "$(cache CMAKE_GENERATOR)" \
    -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DCMAKE_INSTALL_PREFIX=/usr \
    -DPLINKARD_TESTS=OFF -DPLINKARD_BENCH=OFF -DPLINKARD_SDK_TESTS=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "configuring $tree failed"; }
  cmake --build "$tree" -j "$(nproc)" >"$work/build.log" 2>&1 ||
    { tail -50 "$work/build.log"; fail "building $tree failed"; }
fi
cpack -G DEB -B "$work/out" --config "$tree/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "want one .deb, got: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "plinkard_${version}_$arch.deb" ] || fail "file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = plinkard ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
for dep in libc6 libstdc++6; do
  field Depends | grep "\b$dep\b" >/dev/null || fail "Depends ($(field Depends)) lacks $dep"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep "^libplinkard $major plinkard" >/dev/null ||
  fail "no shlibs line for libplinkard $major"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers | grep "ldconfig" >/dev/null ||
  fail "no ldconfig trigger"

# Exactly these files and links; documentation the source tree has joins them.
# Debian's folder for libraries of this architecture.
lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
{
  printf '%s\n' usr/bin/plinkard usr/bin/plinkard-server usr/include/plinkard.h \
    usr/include/plinkard_version.h "$lib/libplinkard.so.$version" "$lib/libplinkard.so.$major" \
    "$lib/libplinkard.so" usr/lib/systemd/system/plinkard-server.service \
    "$lib/cmake/plinkard/plinkardConfig.cmake" \
    "$lib/cmake/plinkard/plinkardConfigVersion.cmake" \
    "$lib/cmake/plinkard/plinkardTargets.cmake" \
    "$lib/cmake/plinkard/plinkardTargets-release.cmake" "$lib/pkgconfig/plinkard.pc" \
    usr/share/doc/plinkard/README.md usr/share/doc/plinkard/LICENSE \
    usr/share/doc/plinkard/CHANGELOG.md usr/share/bash-completion/completions/plinkard
  if [ "$man" = ON ]; then
    printf '%s\n' usr/share/man/man1/plinkard.1.gz usr/share/man/man1/plinkard-server.1.gz
  fi
  (cd "$source_dir/docs" && find . \( -name '*.md' -o -name '*.c' \) -type f |
    sed 's|^\./|usr/share/doc/plinkard/docs/|')
} | sort >"$work/want"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort >"$work/got"
diff -u "$work/want" "$work/got" >&2 || fail "the package's files differ (- wanted, + found)"

if [ "$(id -u)" -ne 0 ]; then
  echo "deb test: package checked; not root, so not installed (skipped)"
  exit 77
fi
if dpkg-query -W -f='${Status}' plinkard 2>/dev/null | grep "ok installed" >/dev/null; then
  echo "deb test: package checked; plinkard is installed on this machine, left alone (skipped)"
  exit 77
fi

# The install, use and removal; run as the machine's root.
cat >"$work/use.sh" <<USE
set -euo pipefail
fail() { echo "deb test: \$*" >&2; exit 1; }
dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i failed"; }
dpkg-query -W -f='\${Status}' plinkard | grep "install ok installed" >/dev/null || fail "not installed"
[ "\$(plinkard --version | head -1)" = "plinkard $version" ] || fail "plinkard --version"
[ "\$(plinkard-server --version | head -1)" = "plinkard-server $version" ] ||
  fail "plinkard-server --version"
ldconfig -p | grep "libplinkard.so.$major " >/dev/null || fail "ldconfig does not know libplinkard.so.$major"
"$cc" -o "$work/system-host" \$(pkg-config --cflags plinkard) "$here/host.c" "$here/host_posix.c" \
  \$(pkg-config --libs plinkard) || fail "a host against the installed package did not build"
env -u LD_LIBRARY_PATH python3 "$here/run_host.py" --version "$version" "$work/system-host"
dpkg-query -L plinkard >"$work/listed"
dpkg -r plinkard >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r failed"; }
while read -r path; do
  if [ -e "\$path" ] && [ ! -d "\$path" ]; then fail "left behind: \$path"; fi
done <"$work/listed"
if dpkg-query -W -f='\${Status}' plinkard 2>/dev/null | grep "ok installed" >/dev/null; then
  fail "still installed after dpkg -r"
fi
dpkg -P plinkard >/dev/null 2>&1 || fail "dpkg -P failed"
if ldconfig -p | grep "libplinkard.so.$major " >/dev/null; then fail "ldconfig still lists the library"; fi
echo "deb test: installed, used and removed cleanly"
USE

layers=$work/layers
cat >"$work/isolated.sh" <<ISOLATED
set -euo pipefail
for d in usr etc var; do
  mkdir -p "$layers/\$d/upper" "$layers/\$d/work"
  mount -t overlay overlay -o "lowerdir=/\$d,upperdir=$layers/\$d/upper,workdir=$layers/\$d/work" "/\$d" ||
    exit 1
done
touch "$work/isolated"
exec bash "$work/use.sh"
ISOLATED
set +e
unshare -m --propagation private bash "$work/isolated.sh"
status=$?
set -e
if [ ! -e "$work/isolated" ]; then
  echo "deb test: no private overlay mounts here; installing on the machine itself"
  bash "$work/use.sh"
  exit 0
fi
exit "$status"
