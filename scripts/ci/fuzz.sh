#!/usr/bin/env bash
# Stage: every fuzz target for FUZZ_SECONDS (default 30), as many at once as
# there are cores. A finding's input lands in build-fuzz/artifacts/.
source "$(dirname "$0")/common.sh"
stage_begin fuzz
out=$(mktemp)
if bash tests/fuzz/run.sh "${FUZZ_SECONDS:-30}" "$jobs" 2>&1 | tee "$out"; then :; else
  grep -E '^[a-z]+ +FAILED' "$out" | awk '{print "fuzz target " $1}' >>"$stage_failed" || true
  fail "tests/fuzz/run.sh"
fi
rm -f "$out"
stage_end
