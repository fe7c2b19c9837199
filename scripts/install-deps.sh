#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (run as root).
# Does nothing when everything is already there.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake ninja-build g++ python3 googletest zlib1g-dev clang libclang-rt-14-dev \
         g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev \
         binutils-mingw-w64-i686 wine wine32:i386 gzip \
         binutils-mingw-w64-x86-64 lld llvm pkgconf dpkg-dev help2man valgrind libssl-dev openssl strace; do
  have "$p" || need+=("$p")
done
if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${need[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages and not root: install them with apt-get" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${need[@]}"
