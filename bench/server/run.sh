#!/usr/bin/env bash
# Builds the optimised library and server and runs the small-transfer
# benchmark: downloads and uploads of 100 B to 10 KiB and polls that find
# nothing, each a whole connect + login + transfer + close through the
# library, against plinkard-server and against a minimal fast peer in the
# same run, best of three.
#   bench/server/run.sh [COUNT, default 1000] [directory, default /tmp]
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target server_bench >/dev/null
./build/bench/server/server_bench "${1:-1000}" "${2:-/tmp}"
