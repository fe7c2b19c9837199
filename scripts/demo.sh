#!/usr/bin/env bash
# The main job's demo: starts plinkard-server on a free loopback port in a
# temporary directory, packs three sample documents with an InfoFile,
# uploads the package, fetches the package the server holds for us and
# unpacks it, shows the activity log and stops the server. Every step says
# what happened; every wait is bounded; everything it made goes away at the
# end, also after a failure or Ctrl-C.
#
# usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/${1:-build}
cli=$build/tools/plinkard/plinkard
server=$build/tools/plinkard-server/plinkard-server
for program in "$cli" "$server"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first (cmake --build ${1:-build})" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/plinkard-demo.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n== %s\n' "$*"; }
# Runs plinkard as a host script would, showing the command; at most a
# minute per command.
plinkard() {
  echo "\$ plinkard $*"
  timeout 60 "$cli" "$@"
}
show() { sed 's/\r$//; s/^/    /' "$@"; }
# One InfoFile entry: the seven header fields at their widths (sender,
# receiver, key, type, version, entry name, Field7), the file's path, CR LF,
# then the separator line.
entry() {
  printf '%-39.39s%-39.39s%-14.14s%-4.4s%-6.6s%-20.20s%-6.6s%s\r\n*\r\n' "$@"
}

mkdir -p "$work/server" "$work/client/outgoing" "$work/client/received" "$work/partner"
cd "$work"

step "Starting plinkard-server on 127.0.0.1, a free port, over $work/server"
printf 'demo:Demo-2024\n' > users
chmod 600 users
timeout 300 "$server" --listen 127.0.0.1:0 --root server --users users --log server.log \
  > server.out &
server_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' server.out)
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the server did not start" >&2
  cat server.log >&2 || true
  exit 1
fi
echo "listening on 127.0.0.1:$port; user demo, its password in a file only we can read"
cd client
umask 077
printf 'Demo-2024\n' > password
export PLINKARD_USER=demo
log=(--log activity.log)
login=(--password-file password)
direct=(--server "127.0.0.1:$port")

step "Three documents to send, and the InfoFile that lists them"
printf "UNB+UNOC:3+SHOPCO+SUPPLIERCO+241222:1200+1'\nUNH+1+ORDERS:D:96A:UN'\nBGM+220+PO-4711'\n" \
  > outgoing/order-4711.edi
printf "UNB+UNOC:3+SHOPCO+SUPPLIERCO+241222:1201+2'\nUNH+1+ORDERS:D:96A:UN'\nBGM+220+PO-4712'\n" \
  > outgoing/order-4712.edi
seq 1 1500 | sed "s/.*/LIN+&++ART-&:SA'PRI+AAA:&.50'/" > outgoing/catalogue.edi
{
  entry SHOPCO SUPPLIERCO KEY00000004711 ORDR D96A ORDER4711 CC0000 outgoing/order-4711.edi
  entry SHOPCO SUPPLIERCO KEY00000004712 ORDR D96A ORDER4712 CC0000 outgoing/order-4712.edi
  entry SHOPCO SUPPLIERCO KEY00000000001 PRIC V1 CATALOGUE CC0000 outgoing/catalogue.edi
  printf '<<EOF>>\r\n'
} > outgoing.info
ls -l outgoing | tail -n +2 | sed 's/^/    /'
echo "  the InfoFile (128 characters of header data, then the path):"
show outgoing.info

step "Packing them into one package, and listing it"
plinkard pack outgoing.info orders.pkg "${log[@]}"
plinkard list orders.pkg | head -n 9
echo "    ..."
plinkard list orders.pkg | tail -n 1

step "Uploading the package"
plinkard send orders.pkg "${direct[@]}" "${login[@]}" "${log[@]}"
stored=$(ls ../server/inbox/demo)
cmp orders.pkg "../server/inbox/demo/$stored"
echo "the server stored it as inbox/demo/$stored, byte for byte what was sent"

step "The server has mail for us: the partner's package INVOICES"
(
  cd ../partner
  printf "UNB+UNOC:3+SUPPLIERCO+SHOPCO+241222:1300+7'\nUNH+1+INVOIC:D:96A:UN'\nBGM+380+INV-9001'\n" \
    > invoice-9001.edi
  printf "UNB+UNOC:3+SUPPLIERCO+SHOPCO+241222:1301+8'\nUNH+1+DESADV:D:96A:UN'\nBGM+351+DN-77'\n" \
    > despatch-77.edi
  {
    entry SUPPLIERCO SHOPCO KEY00000009001 INVO D96A INVOICE9001 CC0000 invoice-9001.edi
    entry SUPPLIERCO SHOPCO KEY00000000077 DESA D96A DESPATCH77 CC0000 despatch-77.edi
    printf '<<EOF>>\r\n'
  } > invoices.info
  timeout 60 "$cli" pack invoices.info ../server/outbox/demo/INVOICES --quiet
)
ls -l ../server/outbox/demo | tail -n +2 | sed 's/^/    /'

step "Downloading INVOICES and unpacking it"
plinkard recv INVOICES invoices.pkg "${direct[@]}" "${login[@]}" "${log[@]}"
plinkard unpack invoices.pkg invoices.listing --dir received "${log[@]}"
echo "  the listing (header data, then the file written):"
show invoices.listing
cmp received/INVOICE9001 ../partner/invoice-9001.edi
cmp received/DESPATCH77 ../partner/despatch-77.edi
echo "  received/INVOICE9001 and received/DESPATCH77 are the partner's files byte for byte"

step "Asking again: the server has nothing more (exit status 3)"
status=0
plinkard recv INVOICES again.pkg "${direct[@]}" "${login[@]}" "${log[@]}" || status=$?
if [ "$status" -ne 3 ]; then
  echo "demo: expected exit status 3, got $status" >&2
  exit 1
fi
echo "exit status $status: no data, and no file left behind"

step "The activity log"
show activity.log

step "Stopping the server"
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
echo "  its log:"
show ../server.log

step "Demo done: the server is stopped and $work is removed"
