#!/usr/bin/env bash
# The long forms of the chaos runs, by hand: a campaign of many transfers
# through the fault-injecting proxy (also with the flips the protocol cannot
# see, counted apart), then a soak of several minutes against every fault
# switch of the server. Runs on the optimised build unless a build folder is
# given; run it inside a network namespace of its own, as the tests are.
#   scripts/chaos.sh [BUILD_DIR] [SEED] [COUNT] [SOAK_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seed=${2:-$(date +%s)}
count=${3:-2000}
seconds=${4:-600}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target plinkard-cli plinkard-server
cli=$build/tools/plinkard/plinkard
server=$build/tools/plinkard-server/plinkard-server
status=0
python3 tests/chaos/campaign.py --cli "$cli" --server "$server" --seed "$seed" --count "$count" \
  --jobs 12 --blind || status=1
python3 tests/chaos/soak.py --cli "$cli" --server "$server" --seed "$seed" --seconds "$seconds" \
  --workers 16 || status=1
exit "$status"
