#!/usr/bin/env bash
# Upload and download throughput of the 32-bit Windows build under wine, over
# TLS against plain TCP in the same run: the native transfer server twice
# (plain, and TLS with a test CA made here), the Windows plinkard program as
# the host. Prints the median of each case and TLS's ratio to plain.
#
#   bench/tls/run_wine.sh [MIB [ROUNDS]]     (default 64 MiB, 3 rounds)
#
# Run it inside a network namespace of its own, so its listeners meet no
# other run's: unshare -n bash -c 'ip link set lo up && bench/tls/run_wine.sh'
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
mib=${1:-64}
rounds=${2:-3}

cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target plinkard-server >/dev/null
cmake -S . -B build-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
  -DPLINKARD_BENCH=OFF >/dev/null
cmake --build build-i686 --target plinkard-cli >/dev/null
export WINEPREFIX=$root/build-i686/wineprefix WINEARCH=win32 WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash tests/support/tls/make_certs.sh "$work/certs"
mkdir -p "$work/root/outbox/bench" "$work/out"
printf 'bench:secret\n' >"$work/users"
printf 'secret\n' >"$work/pass"
chmod 600 "$work/users" "$work/pass"
head -c $((mib << 20)) /dev/urandom >"$work/file"

server=$root/build/tools/plinkard-server/plinkard-server
# start_server NAME ARGS...: starts it on a free port and sets NAME_port.
start_server() {
  local name=$1
  shift
  "$server" --listen 127.0.0.1:0 --root "$work/root" --users "$work/users" \
    --log "$work/$name.log" "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/$name.out")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "the $name server did not start"; cat "$work/$name.out"; exit 1; }
  printf -v "${name}_port" '%s' "$port"
}
start_server plain
start_server tls --tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key"

cli=(wine "$root/build-i686/tools/plinkard/plinkard.exe")
tls=(--tls --ca-file "$work/certs/ca.pem" --server-name localhost)
"${cli[@]}" --version >/dev/null

# seconds CMD...: runs it, prints the seconds it took, fails with it.
seconds() {
  local a b
  a=$(date +%s%N)
  "$@" >"$work/cmd.out" 2>&1 || { cat "$work/cmd.out"; return 1; }
  b=$(date +%s%N)
  echo $(((b - a) / 1000000))
}

declare -A times
for round in $(seq "$rounds"); do
  for mode in plain tls; do
    port_var=${mode}_port
    extra=()
    [ "$mode" = tls ] && extra=("${tls[@]}")
    common=(--server "127.0.0.1:${!port_var}" --user bench --password-file "$work/pass" "${extra[@]}")
    times[send_$mode]+="$(seconds "${cli[@]}" send "${common[@]}" "$work/file") "
    cp "$work/file" "$work/root/outbox/bench/FILE"
    times[recv_$mode]+="$(seconds "${cli[@]}" recv "${common[@]}" FILE "$work/out/$mode") "
    cmp -s "$work/file" "$work/out/$mode" || { echo "the $mode download differs"; exit 1; }
    rm -f "$work/root/inbox/bench/"*
  done
done

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
echo "$mib MiB, $rounds rounds, median milliseconds (MiB/s), wine start included:"
for dir in send recv; do
  p=$(echo "${times[${dir}_plain]}" | median)
  t=$(echo "${times[${dir}_tls]}" | median)
  awk -v d="$dir" -v p="$p" -v t="$t" -v m="$mib" 'BEGIN {
    printf "  %s  plain %6d ms (%6.1f)   tls %6d ms (%6.1f)   tls/plain throughput %.2f\n",
      d, p, m * 1000 / p, t, m * 1000 / t, p / t }'
done
