#!/usr/bin/env bash
# Builds the optimised library and the plinkard program and runs the
# small-transfer benchmark: uploads, downloads and raw connect + send + close
# a second for 100 B, 1 KiB and 10 KiB, in-process, with the same transfers
# as one plinkard process each beside them. Goals: uploads at least 0.8x
# downloads, both at least 0.4x raw. Runs in a network namespace of its own
# (as root) so that nothing else on the machine shares its loopback.
set -euo pipefail
if [ -z "${PLINKARD_BENCH_NETNS:-}" ] && [ "$(id -u)" = 0 ]; then
  exec env PLINKARD_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "$(readlink -f "$0")" "$@"
fi
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target small_bench plinkard-cli >/dev/null
./build/bench/small/small_bench "${1:-2000}" --cli "$PWD/build/tools/plinkard/plinkard"
