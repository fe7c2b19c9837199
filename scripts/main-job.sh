#!/usr/bin/env bash
# The main job: installs what is missing, builds the optimised library and the
# host programs, and runs the smoke host against the freshly built library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
mkdir -p out
./build/tools/smoke/plinkard-smoke out/plinkard-smoke.log
echo "built: build/libplinkard.so; log: out/plinkard-smoke.log"
