#!/usr/bin/env bash
# The systemd unit of plinkard-server as this machine's systemd reads it:
# systemd-analyze verify with the program at the build's path (the unit
# names it without one), then the exposure that systemd-analyze security
# rates it at, which must stay at or below MAX.
# usage: check_unit.sh UNIT SERVER MAX
set -u
unit=$1 server=$2 max=$3
if ! command -v systemd-analyze >/dev/null; then
  echo "no systemd-analyze here: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=plinkard-server |ExecStart=$server |" "$unit" >"$work/plinkard-server.service"
if ! grep -q "^ExecStart=$server " "$work/plinkard-server.service"; then
  echo "the unit's ExecStart does not start plinkard-server"
  exit 1
fi
systemd-analyze --version | head -1
out=$(systemd-analyze verify --man=no "$work/plinkard-server.service" 2>&1)
if [[ -n $out ]]; then
  echo "systemd-analyze verify:"
  echo "$out"
  exit 1
fi
score=$(systemd-analyze security --offline=yes "$work/plinkard-server.service" 2>&1 |
  sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
echo "exposure: ${score:-unknown} (at most $max)"
if [[ -z $score ]] || ! awk -v s="$score" -v m="$max" 'BEGIN { exit !(s <= m) }'; then
  systemd-analyze security --offline=yes "$work/plinkard-server.service"
  exit 1
fi
