#!/usr/bin/env bash
# Builds the optimised library and runs the transfer benchmark: throughput of
# a 256 MiB and a 1 GiB upload and download against raw TCP anchors in the
# same run (a 1 MiB sender and sendfile; a receiver that flushes and renames,
# with and without early writeback), then peak memory for 16 MiB and 256 MiB
# transfers (memory must not grow with the file), then a 2 MB download with
# every 5th packet damaged against the same one undamaged. Pin it to two
# cores on a shared machine (taskset -c 2,3 bench/transfer/run.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target transfer_bench >/dev/null
./build/bench/transfer/transfer_bench "${1:-256}"
PLINKARD_BENCH_NO_SMALL=1 ./build/bench/transfer/transfer_bench 1024
./build/bench/transfer/transfer_bench --memory 16
./build/bench/transfer/transfer_bench --memory 256
./build/bench/transfer/transfer_bench --resends
