#!/usr/bin/env bash
# Builds the 32-bit plinkard.dll with a Windows host of its own, and the
# native fast peer, then runs the wine benchmark: upload and download of
# 64 MiB and 256 MiB through the DLL under wine, each beside a raw Winsock
# sender / receiver (64 KiB calls, file reads / writes) built with the same
# toolchain and run in the same prefix. Best of 3 interleaved; goal: the DLL
# at least 0.9x the raw figure. Runs in a network namespace of its own (as
# root), where the peer may take the protocol's port 6600 on 127.0.0.1.
#   bench/wine/run.sh [SIZE_MIB ...]      (default: 64 256)
set -euo pipefail
if [ -z "${PLINKARD_BENCH_NETNS:-}" ] && [ "$(id -u)" = 0 ]; then
  exec env PLINKARD_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "$(readlink -f "$0")" "$@"
fi
cd "$(dirname "$0")/../.."
root=$PWD
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 256)

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target wine_peer >/dev/null
cmake -S . -B build-i686-bench -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
  -DPLINKARD_TESTS=OFF -DPLINKARD_TOOLS=OFF -DPLINKARD_SDK_TESTS=OFF >/dev/null
cmake --build build-i686-bench --target wine_host >/dev/null

export WINEPREFIX=$root/build-i686-bench/wineprefix WINEARCH=win32 WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/plinkard-wine-bench.XXXXXX")
peer=
cleanup() {
  [ -n "$peer" ] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cp build-i686-bench/plinkard.dll build-i686-bench/bench/wine/wine_host.exe "$work/"
printf '[main]\r\nPIA=127.0.0.1\r\n' >"$work/plinkard.ini"
wineserver -p >/dev/null 2>&1 || true  # one wine server for every run

echo "plinkard.dll under $(wine --version), native peer; best of 3 interleaved"
for mib in "${sizes[@]}"; do
  head -c "$((mib << 20))" /dev/urandom >"$work/source.bin"
  ./build/bench/wine/wine_peer "$work/source.bin" >"$work/peer.out" &
  peer=$!
  for _ in $(seq 100); do grep -q ready "$work/peer.out" 2>/dev/null && break; sleep 0.1; done
  (cd "$work" && wine wine_host.exe source.bin)
  kill "$peer" && wait "$peer" 2>/dev/null || true
  peer=
done
