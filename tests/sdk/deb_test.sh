#!/usr/bin/env bash
# Builds the .debs with cpack and checks them: the split into the library,
# -dev and tools packages, their fields, exactly the files each should hold,
# the shlibs and ldconfig trigger, and what lintian says. Then installs them
# with dpkg -i, uses them (the tools, a host built with pkg-config and run by
# the system's loader) and removes them with dpkg -r, which must leave none
# of their files behind; and upgrades to them from the single plinkard
# package of before. The install happens in a private mount namespace over copy-on-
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
arch=$(dpkg --print-architecture)
libpkg=libplinkard$major
packages=("$libpkg" libplinkard-dev plinkard-tools)
(cd "$work/out" && ls -- *.deb) >"$work/debs"
printf '%s\n' "${packages[@]/%/_${version}_$arch.deb}" | sort | diff -u - "$work/debs" >&2 ||
  fail "the .deb files differ (- wanted, + found)"
deb_of() { echo "$work/out/$1_${version}_$arch.deb"; }
debs=()
for p in "${packages[@]}"; do debs+=("$(deb_of "$p")"); done

field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
control() { dpkg-deb --ctrl-tarfile "$(deb_of "$1")" | tar -xO "./$2" 2>/dev/null; }
for p in "${packages[@]}"; do
  [ "$(field "$p" Package)" = "$p" ] || fail "$p: Package: $(field "$p" Package)"
  [ "$(field "$p" Version)" = "$version" ] || fail "$p: Version: $(field "$p" Version)"
  [ "$(field "$p" Architecture)" = "$arch" ] || fail "$p: Architecture: $(field "$p" Architecture)"
  # Each takes over its share of the single package of before.
  for relation in Breaks Replaces; do
    [ "$(field "$p" $relation)" = plinkard ] || fail "$p: $relation: '$(field "$p" $relation)'"
  done
done
for p in "$libpkg" plinkard-tools; do
  # OpenSSL's runtime is libssl3 on Debian 12 and libssl3t64 on Debian 13
  # (the 64-bit time_t transition renamed it).
  for dep in libc6 'libstdc++6' 'libssl3\(t64\)\{0,1\}'; do
    field "$p" Depends | grep "\(^\|[ ,]\)$dep\( \|,\|$\)" >/dev/null ||
      fail "$p: Depends ($(field "$p" Depends)) lacks $dep"
  done
done
[ "$(field libplinkard-dev Depends)" = "$libpkg (= $version)" ] ||
  fail "libplinkard-dev: Depends: $(field libplinkard-dev Depends)"
control "$libpkg" shlibs | grep "^libplinkard $major $libpkg (>= $version)$" >/dev/null ||
  fail "no shlibs line for libplinkard $major"
control "$libpkg" triggers | grep "ldconfig" >/dev/null || fail "no ldconfig trigger"
for script in postinst postrm; do
  control plinkard-tools $script | grep "systemctl --system daemon-reload" >/dev/null ||
    fail "plinkard-tools: its $script does not reload systemd's units"
done

# Exactly these files and links in each package; documentation the source
# tree has joins the -dev package.
# Debian's folder for libraries of this architecture.
lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
doc() { printf 'usr/share/doc/%s/copyright\nusr/share/doc/%s/changelog.gz\n' "$1" "$1"; }
{
  printf '%s\n' "$lib/libplinkard.so.$version" "$lib/libplinkard.so.$major" \
    "usr/share/lintian/overrides/$libpkg"
  doc "$libpkg"
} | sort >"$work/want.$libpkg"
{
  printf '%s\n' usr/include/plinkard.h usr/include/plinkard_version.h "$lib/libplinkard.so" \
    "$lib/cmake/plinkard/plinkardConfig.cmake" \
    "$lib/cmake/plinkard/plinkardConfigVersion.cmake" \
    "$lib/cmake/plinkard/plinkardTargets.cmake" \
    "$lib/cmake/plinkard/plinkardTargets-release.cmake" "$lib/pkgconfig/plinkard.pc" \
    usr/share/doc/plinkard/README.md usr/share/doc/plinkard/LICENSE \
    usr/share/doc/plinkard/CHANGELOG.md
  doc libplinkard-dev
  (cd "$source_dir/docs" && find . \( -name '*.md' -o -name '*.c' \) -type f |
    sed 's|^\./|usr/share/doc/plinkard/docs/|')
} | sort >"$work/want.libplinkard-dev"
{
  printf '%s\n' usr/bin/plinkard usr/bin/plinkard-server usr/lib/systemd/system/plinkard-server.service \
    usr/share/bash-completion/completions/plinkard etc/logrotate.d/plinkard-server
  if [ "$man" = ON ]; then
    printf '%s\n' usr/share/man/man1/plinkard.1.gz usr/share/man/man1/plinkard-server.1.gz
  fi
  doc plinkard-tools
} | sort >"$work/want.plinkard-tools"
for p in "${packages[@]}"; do
  dpkg-deb --fsys-tarfile "$(deb_of "$p")" | tar -t | grep -v '/$' | sed 's|^\./||' | sort >"$work/got.$p"
  diff -u "$work/want.$p" "$work/got.$p" >&2 || fail "$p: its files differ (- wanted, + found)"
done
# The pkg-config file of a /usr install names /usr itself: a relative
# prefix would come out as .../pkgconfig/../../../include, which pkg-config
# does not recognise as a system folder.
dpkg-deb --fsys-tarfile "$(deb_of libplinkard-dev)" | tar -xO "./$lib/pkgconfig/plinkard.pc" |
  grep -qx 'prefix=/usr' || fail "plinkard.pc does not say prefix=/usr"

# lintian's errors and warnings; what remains of its notes is explained in
# the package's overrides.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log"; fail "lintian found errors or warnings"; }
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

# The single package of before, made from the same files, to upgrade from.
old=$work/old
mkdir -p "$old/DEBIAN"
for p in "${packages[@]}"; do dpkg-deb -x "$(deb_of "$p")" "$old"; done
rm -rf "$old/usr/share/doc/$libpkg" "$old/usr/share/doc/libplinkard-dev" \
  "$old/usr/share/doc/plinkard-tools" "$old/usr/share/lintian"
cat >"$old/DEBIAN/control" <<CONTROL
Package: plinkard
Version: $version
Architecture: $arch
Maintainer: $(field "$libpkg" Maintainer)
Depends: $(field plinkard-tools Depends)
Description: the single package of before
 All of plinkard in one package.
CONTROL
dpkg-deb --root-owner-group -b "$old" "$work/plinkard-old.deb" >/dev/null ||
  fail "could not make the old single package"

if [ "$(id -u)" -ne 0 ]; then
  echo "deb test: packages checked; not root, so not installed (skipped)"
  exit 77
fi
for p in plinkard "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep "ok installed" >/dev/null; then
    echo "deb test: packages checked; $p is installed on this machine, left alone (skipped)"
    exit 77
  fi
done

# The install, use and removal, then the upgrade from the single package;
# run as the machine's root.
cat >"$work/use.sh" <<USE
set -euo pipefail
fail() { echo "deb test: \$*" >&2; exit 1; }
installed() { dpkg-query -W -f='\${Status}' "\$1" 2>/dev/null | grep "ok installed" >/dev/null; }
# Only the library: no programs come with it.
dpkg -i "$(deb_of "$libpkg")" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i $libpkg failed"; }
if [ -e /usr/bin/plinkard ] || [ -e /usr/bin/plinkard-server ]; then fail "$libpkg brought a program"; fi
dpkg -i ${debs[*]} >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; fail "dpkg -i failed"; }
for p in ${packages[*]}; do installed "\$p" || fail "\$p not installed"; done
[ "\$(plinkard --version | head -1)" = "plinkard $version" ] || fail "plinkard --version"
[ "\$(plinkard-server --version | head -1)" = "plinkard-server $version" ] ||
  fail "plinkard-server --version"
ldconfig -p | grep "libplinkard.so.$major " >/dev/null || fail "ldconfig does not know libplinkard.so.$major"
[ "\$(pkg-config --cflags plinkard)" = "" ] || fail "pkg-config --cflags: \$(pkg-config --cflags plinkard)"
"$cc" -o "$work/system-host" \$(pkg-config --cflags plinkard) "$here/host.c" "$here/host_posix.c" \
  \$(pkg-config --libs plinkard) || fail "a host against the installed packages did not build"
env -u LD_LIBRARY_PATH python3 "$here/run_host.py" --version "$version" "$work/system-host"
: >"$work/listed"
for p in ${packages[*]}; do dpkg-query -L "\$p" >>"$work/listed"; done
dpkg -r ${packages[*]} >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -r failed"; }
while read -r path; do
  # A conffile stays after a removal, as Debian keeps an admin's edits;
  # the purge takes it.
  case "\$path" in /etc/*) continue ;; esac
  if [ -e "\$path" ] && [ ! -d "\$path" ]; then fail "left behind: \$path"; fi
done <"$work/listed"
for p in ${packages[*]}; do
  if installed "\$p"; then fail "\$p still installed after dpkg -r"; fi
done
dpkg -P ${packages[*]} >/dev/null 2>&1 || fail "dpkg -P failed"
[ ! -e /etc/logrotate.d/plinkard-server ] || fail "the purge left /etc/logrotate.d/plinkard-server"
if ldconfig -p | grep "libplinkard.so.$major " >/dev/null; then fail "ldconfig still lists the library"; fi

# The upgrade: the new packages take over every file of the old one, which
# dpkg then drops. The old package is deconfigured on the way, as apt asks
# dpkg to (--auto-deconfigure) for a package that Breaks an installed one.
dpkg -i "$work/plinkard-old.deb" >"$work/dpkg-old.log" 2>&1 || { cat "$work/dpkg-old.log"; fail "dpkg -i of the old package failed"; }
dpkg -i --auto-deconfigure ${debs[*]} >"$work/dpkg-up.log" 2>&1 || {
  cat "$work/dpkg-up.log"; fail "the upgrade from the single package failed"; }
old_status=\$(dpkg-query -W -f='\${db:Status-Status}' plinkard 2>/dev/null || true)
case "\$old_status" in
  "" | not-installed) ;;
  *) fail "the old package is still there, \$old_status" ;;
esac
for p in ${packages[*]}; do installed "\$p" || fail "\$p not installed by the upgrade"; done
[ "\$(plinkard --version | head -1)" = "plinkard $version" ] || fail "plinkard --version after the upgrade"
env -u LD_LIBRARY_PATH python3 "$here/run_host.py" --version "$version" "$work/system-host"
dpkg -P ${packages[*]} >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; fail "dpkg -P after the upgrade failed"; }
[ ! -e /usr/bin/plinkard ] || fail "/usr/bin/plinkard left after the upgrade's removal"
echo "deb test: installed, used, removed, and upgraded from the single package cleanly"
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
