#!/usr/bin/env python3
"""Runs a test host (host.c) in a fresh directory and checks what it did.

usage: run_host.py [--wine] [--copy FILE]... --version X.Y.Z [--runtime-lookup] HOST

The directory gets an InfoFile naming one document; the host packs it,
unpacks the package, tries a login without plinkard.ini and an upload of a
null path. The check: the results it printed, the package byte for byte, the
unpacked document, the activity log. --copy puts FILE (plinkard.dll) beside
the host; --wine runs it under wine; --runtime-lookup expects the Windows
host's look-up of every exported function by name and by ordinal.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "exports"))
from export_list import listed_exports  # noqa: E402

EXPORTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                       "exports.cmake")

DOCUMENT = b"UNA:+.? 'UNB+UNOC:3+SENDER+RECEIVER+261222:1200+1'\r\nUNZ+1+1'\r\n"


def pad(text, width):
    return text.ljust(width)[:width]


FIELDS = [("SENDER", 39), ("RECEIVER", 39), ("KEY00000000001", 14), ("F4", 4), ("F5", 6),
          ("ORDERS", 20), ("CC0000", 6)]


def info_file():
    header = "".join(pad(value, width) for value, width in FIELDS)
    return (header + "doc.edi\r\n*\r\n<<EOF>>\r\n").encode()


def expected_package():
    header = "'KVH:" + ";".join(pad(value, width) for value, width in FIELDS) + "'"
    trailer = "'KVT:" + pad(FIELDS[2][0], 14) + "'"
    return header.encode() + DOCUMENT + trailer.encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("--copy", action="append", default=[])
    ap.add_argument("--version", required=True)
    ap.add_argument("--runtime-lookup", action="store_true")
    ap.add_argument("host")
    args = ap.parse_args()

    problems = []
    with tempfile.TemporaryDirectory(prefix="plinkard-host.") as work:
        host = os.path.join(work, os.path.basename(args.host))
        shutil.copy2(args.host, host)
        for f in args.copy:
            shutil.copy2(f, work)
        with open(os.path.join(work, "info.txt"), "wb") as f:
            f.write(info_file())
        with open(os.path.join(work, "doc.edi"), "wb") as f:
            f.write(DOCUMENT)
        os.mkdir(os.path.join(work, "in"))
        command = (["wine"] if args.wine else []) + [host]
        try:
            run = subprocess.run(command, cwd=work, capture_output=True, timeout=120)
        except subprocess.TimeoutExpired:
            print("host: no end within 120 s")
            return 1
        out = run.stdout.decode(errors="replace").replace("\r\n", "\n")
        want = ("version %s\n" % args.version +
                "fnSetProgress 0\nfnLogFileDesc 0\nfnPackFile 0\nfnUnPackFile 0\n"
                "fnOpenSocket -10\nfnSendFile -1\nfnCancel 0\nfnSetProgress 0\n"
                "fnGetErrorText [S1010]:\n")
        if args.runtime_lookup:
            want += "found by name and ordinal %d\n" % len(listed_exports(EXPORTS))
        if run.returncode != 0:
            problems.append("exit status %d" % run.returncode)
        if out != want:
            problems.append("printed:\n%s\nwanted:\n%s" % (out, want))
        package = os.path.join(work, "out.pkg")
        if not os.path.exists(package):
            problems.append("no package")
        else:
            with open(package, "rb") as f:
                got = f.read()
            if got != expected_package():
                problems.append("package %r\nwanted %r" % (got, expected_package()))
        unpacked = os.listdir(os.path.join(work, "in"))
        contents = []
        for name in unpacked:
            with open(os.path.join(work, "in", name), "rb") as f:
                contents.append(f.read())
        if contents != [DOCUMENT]:
            problems.append("unpacked %r: %r" % (unpacked, contents))
        log_path = os.path.join(work, "host.log")
        log = open(log_path, "rb").read() if os.path.exists(log_path) else b""
        if b"doc.edi" not in log:
            problems.append("activity log does not name doc.edi: %r" % log)
        if run.stderr.strip() and not args.wine:
            problems.append("stderr: %r" % run.stderr)
    for p in problems:
        print("host: " + p)
    if problems:
        return 1
    print("host: %s packed, unpacked and checked" % os.path.basename(args.host))
    return 0


if __name__ == "__main__":
    sys.exit(main())
