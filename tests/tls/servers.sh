#!/usr/bin/env bash
# The TLS tests' servers: native plinkard-server processes on 127.0.16.N,
# port 6600, with certificates made here at run time. CTest starts them once
# before the TLS tests (natively and under wine alike) and stops them after.
#
#   servers.sh start DIR SERVER_EXE   makes DIR/certs, DIR/users and one
#                                     DIR/ROLE/ (root/, server.log, pid) each
#   servers.sh stop DIR               stops every server started in DIR
#
# Roles and addresses (tests/tls/tls_test.h names the same):
#   good       127.0.16.1   server.pem
#   expired    127.0.16.2   expired.pem
#   wrongname  127.0.16.3   wrongname.pem
#   untrusted  127.0.16.4   untrusted.pem
#   clientca   127.0.16.5   server.pem, client certificates of client-ca required
#   resend     127.0.16.6   server.pem, --resend-from 3@6 (uploads)
#   corrupt    127.0.16.7   server.pem, --corrupt-every 3 (downloads)
#   nodata     127.0.16.8   server.pem, --no-data
#   local      127.0.0.1:6616  server.pem, whose names (localhost, 127.0.0.1)
#                           are this address's; the others' certificates
#                           pass only with localhost as the name to verify
#   octal      127.0.16.9   octal.pem, for 127.0.16.11: the address that
#                           127.0.16.011 reads as in decimal, while the
#                           system reads it (octal) as this one
# Every user u1 to u99 has the password tlspw.
set -euo pipefail
cmd=${1:?usage: servers.sh start DIR SERVER_EXE | stop DIR}
dir=${2:?usage: servers.sh start DIR SERVER_EXE | stop DIR}
roles=(good expired wrongname untrusted clientca resend corrupt nodata local octal)

stop() {
  local pids=()
  for role in "${roles[@]}"; do
    [ -f "$dir/$role/pid" ] || continue
    pids+=("$(cat "$dir/$role/pid")")
    rm -f "$dir/$role/pid"
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "${pids[@]}" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi
server=${3:?usage: servers.sh start DIR SERVER_EXE}
here=$(cd "$(dirname "$0")" && pwd)
# Servers a failed run left behind would hold the addresses.
stop
rm -rf "$dir"
mkdir -p "$dir"
bash "$here/../support/tls/make_certs.sh" "$dir/certs"
: >"$dir/users"
chmod 600 "$dir/users"
for i in $(seq 99); do echo "u$i:tlspw"; done >"$dir/users"

certs=$dir/certs
n=0
for role in "${roles[@]}"; do
  n=$((n + 1))
  cert=server
  extra=()
  case $role in
    expired | wrongname | untrusted | octal) cert=$role ;;
    clientca) extra=(--tls-client-ca "$certs/client-ca.pem") ;;
    resend) extra=(--resend-from 3@6) ;;
    corrupt) extra=(--corrupt-every 3) ;;
    nodata) extra=(--no-data) ;;
  esac
  listen=127.0.16.$n:6600
  [ "$role" = local ] && listen=127.0.0.1:6616
  [ "$role" = octal ] && listen=127.0.16.9:6600
  mkdir -p "$dir/$role"
  "$server" --listen "$listen" --root "$dir/$role/root" --users "$dir/users" \
    --log "$dir/$role/server.log" --idle-timeout 60 --tls-cert "$certs/$cert.pem" \
    --tls-key "$certs/$cert.key" "${extra[@]}" \
    </dev/null >"$dir/$role/stdout" 2>"$dir/$role/stderr" &
  echo $! >"$dir/$role/pid"
done
for role in "${roles[@]}"; do
  for _ in $(seq 100); do
    grep -q '^listening on' "$dir/$role/stdout" 2>/dev/null && continue 2
    if ! kill -0 "$(cat "$dir/$role/pid")" 2>/dev/null; then
      echo "servers.sh: the $role server did not start:" >&2
      cat "$dir/$role/stderr" >&2
      stop
      exit 1
    fi
    sleep 0.1
  done
  echo "servers.sh: the $role server did not start in time" >&2
  stop
  exit 1
done
