#!/usr/bin/env bash
# Builds the optimised library and runs the transfer benchmark: throughput of
# a 256 MiB upload and download against raw TCP, then peak memory for 16 MiB
# and 256 MiB transfers (memory must not grow with the file), then a 2 MB
# download with every 5th packet damaged against the same one undamaged.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target transfer_bench >/dev/null
./build/bench/transfer/transfer_bench "${1:-256}"
./build/bench/transfer/transfer_bench --memory 16
./build/bench/transfer/transfer_bench --memory 256
./build/bench/transfer/transfer_bench --resends
