#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (run as root).
# Does nothing when everything is already there.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
packages=(
  # The native build and its tests: compilers, CMake with Ninja, GoogleTest,
  # zlib and OpenSSL (TLS), the system's Python for the test helpers,
  # openssl for the test certificates, gzip for compressed packages.
  cmake ninja-build g++ python3 googletest zlib1g-dev libssl-dev openssl gzip
  # The test runs' own network namespace brings its loopback up with ip.
  iproute2
  # Sanitizers, ThreadSanitizer and fuzzing (clang), valgrind. The
  # unversioned names follow each release's default clang; a numbered one
  # (libclang-rt-14-dev) is gone from the next release.
  clang libclang-rt-dev lld llvm valgrind
  # The Windows builds (mingw-w64 for i686 and x86-64) and wine to run their
  # tests: wine32 for the 32-bit DLL, wine64 for the 64-bit one.
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine wine32:i386 wine64
  # What users get: pkg-config hosts, the .deb (dpkg-dev, and file for
  # cpack's dependency scan), the manual pages (help2man, man-db to read).
  pkgconf dpkg-dev file help2man man-db
  lintian
  # The host languages of docs/api.md, whose blocks the tests compile and
  # run: C# (mono), Free Pascal and Java (JNA).
  mono-mcs mono-runtime fpc default-jdk-headless libjna-java
  # strace: a test holds the CLI between two system calls.
  strace
  # The tests' own needs: a Java host (a JDK and JNA) for the host examples.
  # default-jdk-headless follows each release's JDK where a numbered
  # openjdk-N name would be gone from the next.
  default-jdk-headless libjna-java
)
for p in "${packages[@]}"; do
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
