#!/usr/bin/env bash
# The main job: installs what is missing, builds the optimised library and
# the tools, and runs the demo (scripts/demo.sh): plinkard against
# plinkard-server on loopback, from packing to unpacking.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
# The demo's server listens on loopback: as root, in a network namespace of
# its own, as the tests run, so that nothing else on the machine meets it.
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  unshare -n bash -c 'ip link set lo up && exec bash scripts/demo.sh build'
else
  bash scripts/demo.sh build
fi
echo
echo "built: build/libplinkard.so, build/tools/plinkard/plinkard," \
  "build/tools/plinkard-server/plinkard-server"
