#!/usr/bin/env python3
"""Runs the documented sample host (docs/examples/sample.c) against
plinkard-server on loopback and checks what it did.

usage: run_sample.py --server PLINKARD_SERVER --address 127.0.0.N SAMPLE

The server listens on ADDRESS:6600 (the port fnOpenSocket always uses) over a
fresh directory whose plinkard.ini names ADDRESS under key PIA, with user
demo and a package INVOICES waiting in its outbox. The sample runs there
twice: the first run uploads its package and fetches and unpacks INVOICES,
the second finds no data. Checked: the exit statuses and results printed,
the uploaded package byte for byte against the sample's own, the unpacked
document and the listing, and the activity log.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from doc_server import start_server, stop_server

INVOICE = b"UNH+1+INVOIC:D:96A:UN'BGM+380+INV-9001'\n"
FIELDS = [("SUPPLIERCO", 39), ("SHOPCO", 39), ("KEY00000009001", 14), ("INVO", 4),
          ("D96A", 6), ("INVOICE9001", 20), ("CC0000", 6)]


def pad(text, width):
    return text.ljust(width)[:width]


def invoices_package():
    header = "'KVH:" + ";".join(pad(v, w) for v, w in FIELDS) + "'"
    trailer = "'KVT:" + pad(FIELDS[2][0], 14) + "'"
    return header.encode() + INVOICE + trailer.encode()


def run_sample(sample, client):
    env = dict(os.environ, PLINKARD_PASSWORD="Demo-2024")
    p = subprocess.run([sample, "demo"], cwd=client, env=env, capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--address", required=True)
    ap.add_argument("sample")
    args = ap.parse_args()

    problems = []
    with tempfile.TemporaryDirectory(prefix="plinkard-sample.") as work:
        client = os.path.join(work, "client")
        os.makedirs(client)
        with open(os.path.join(client, "plinkard.ini"), "w") as f:
            f.write("[main]\nPIA=%s\n" % args.address)
        server = start_server(args.server, args.address, work, "demo", "Demo-2024",
                              {"INVOICES": invoices_package()})
        try:
            status, out, err = run_sample(args.sample, client)
            want = ("fnPackFile: 0\nfnOpenSocket: 0\nfnSendFile: 0\nfnRecvFile: 0\n"
                    "fnUnPackFile: 0\n")
            if status != 0 or out != want:
                problems.append("first run: status %d, stdout %r, stderr %r" % (status, out, err))
            inbox = os.path.join(work, "root", "inbox", "demo")
            uploads = sorted(os.listdir(inbox)) if os.path.isdir(inbox) else []
            if len(uploads) != 1:
                problems.append("inbox holds %r, not one upload" % uploads)
            elif read(os.path.join(inbox, uploads[0])) != read(os.path.join(client, "outgoing.pkg")):
                problems.append("the upload differs from the sample's outgoing.pkg")
            package = read(os.path.join(client, "outgoing.pkg"))
            for key, name, path in [("KEY00000004711", "ORDER4711", "order-4711.edi"),
                                    ("KEY00000004712", "ORDER4712", "order-4712.edi")]:
                entry = (b"'KVT:" + key.encode() + b"'")
                if package.count(entry) != 1 or read(os.path.join(client, path)) not in package:
                    problems.append("outgoing.pkg lacks the entry " + name)
            if read(os.path.join(client, "invoices.pkg")) != invoices_package():
                problems.append("invoices.pkg is not the package the server held")
            unpacked = os.path.join(client, "INVOICE9001")
            if not os.path.isfile(unpacked) or read(unpacked) != INVOICE:
                problems.append("INVOICE9001 was not unpacked whole")
            listing = read(os.path.join(client, "invoices.lst"))
            header = "".join(pad(v, w) for v, w in FIELDS).encode()
            if listing != header + b"./INVOICE9001\r\n":
                problems.append("listing %r" % listing)
            log = read(os.path.join(client, "sample.log")).decode(errors="replace")
            for text in ["pack order-4711.edi file : File Size = 39 bytes",
                         "pack order-4712.edi file : File Size = 39 bytes",
                         "receive ./INVOICE9001 file : file size = %d bytes" % len(INVOICE)]:
                if text not in log:
                    problems.append("the log lacks %r: %r" % (text, log))

            # INVOICES went to the server's sent area: nothing more waits.
            before = read(os.path.join(client, "invoices.pkg"))
            status, out, err = run_sample(args.sample, client)
            want = "fnPackFile: 0\nfnOpenSocket: 0\nfnSendFile: 0\nfnRecvFile: 2\n"
            if status != 0 or out != want:
                problems.append("second run: status %d, stdout %r, stderr %r" % (status, out, err))
            if read(os.path.join(client, "invoices.pkg")) != before:
                problems.append("no data changed invoices.pkg")
            if [n for n in os.listdir(client) if n.endswith(".part")]:
                problems.append("a temporary .part file stayed: %r" % os.listdir(client))
        finally:
            stop_server(server)

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("sample ran as documented")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
