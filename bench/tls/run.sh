#!/usr/bin/env bash
# Builds the optimised library and runs the TLS benchmark: 64 MiB and 256 MiB
# uploads and downloads over TLS against the same in the clear, best of three
# each, with certificates made for the run. Goal: TLS at 0.7x of plain or
# better.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target tls_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash tests/support/tls/make_certs.sh "$work/certs"
[ $# -gt 0 ] || set -- 64 256
./build/bench/tls/tls_bench "$work/certs" "$work/run" "$@"
