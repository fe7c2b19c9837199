#!/usr/bin/env bash
# The main job: installs what is missing, builds the optimised library and
# the tools, and runs the demo (scripts/demo.sh): plinkard against
# plinkard-server on loopback, from packing to unpacking.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
bash scripts/demo.sh build
echo
echo "built: build/libplinkard.so, build/tools/plinkard/plinkard," \
  "build/tools/plinkard-server/plinkard-server"
