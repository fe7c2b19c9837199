#!/usr/bin/env bash
# Builds the optimised library and server and runs the small-transfer
# benchmark: downloads and uploads of 100 B to 10 KiB and polls that find
# nothing, each a whole connect + login + transfer + close through the
# library, against plinkard-server and against a minimal fast peer in the
# same run, best of three; then the server's program under 8, 64 and 256
# clients at once (clients_bench.cpp), with each --request-grace of GRACES.
#   bench/server/run.sh [COUNT, default 1000] [directory, default /tmp]
#                       [SECONDS per run, default 3] [GRACES, default 1,2,5,10]
# Run it in a network namespace of its own (the listen queue overflows it
# reports are the namespace's), pinned: unshare -n, taskset.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target server_bench server_clients_bench >/dev/null
./build/bench/server/server_bench "${1:-1000}" "${2:-/tmp}"
./build/bench/server/server_clients_bench "${3:-3}" "${2:-/tmp}" "${4:-1,2,5,10}"
