#!/usr/bin/env python3
"""Holds the gzip tool (the one the Windows SDK ships) to the system's gzip:
each reads what the other writes, and both end the same way, with the same
exit code and the same files left, for the faults a compressed package can
meet: a cut file, a bad checksum, joined members, trailing bytes, an output
that exists, a name without the suffix.

usage: check_gzip.py GZIP_TOOL
"""
import gzip as pygzip
import os
import shutil
import subprocess
import sys
import tempfile

TOOL = os.path.abspath(sys.argv[1])
SYSTEM = shutil.which("gzip")
failures = []


def run(program, *args, stdin=None):
    p = subprocess.run([program, *args], input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}: {detail}")


def files():
    return sorted(os.listdir("."))


def payload():
    data = bytearray()
    for i in range(200000):
        data += b"%d,INV%07d\r\n" % (i, i * 7)
    data += os.urandom(300000)
    return bytes(data)


def round_trips(data):
    """Each direction: one compresses, the other decompresses."""
    for writer, reader in ((TOOL, SYSTEM), (SYSTEM, TOOL), (TOOL, TOOL)):
        if writer is None or reader is None:
            continue
        for name in files():
            os.remove(name)
        with open("doc.edi", "wb") as f:
            f.write(data)
        os.utime("doc.edi", (1600000000, 1600000000))
        code, _, err = run(writer, "-9", "-f", "doc.edi")
        check(f"{writer} -9 -f", code == 0 and files() == ["doc.edi.gz"], f"{code} {err} {files()}")
        check(f"{writer} keeps the time", int(os.stat("doc.edi.gz").st_mtime) == 1600000000)
        code, _, err = run(reader, "-d", "-f", "doc.edi.gz")
        check(f"{reader} -d -f of {writer}'s", code == 0 and files() == ["doc.edi"],
              f"{code} {err} {files()}")
        with open("doc.edi", "rb") as f:
            check(f"{writer} -> {reader} bytes", f.read() == data)


def header(data):
    """The tool stores the name and time as gzip does; -n leaves them out."""
    for name in files():
        os.remove(name)
    with open("ZPa01234", "wb") as f:
        f.write(data[:1000])
    os.utime("ZPa01234", (1500000000, 1500000000))
    run(TOOL, "-9", "-f", "ZPa01234")
    with open("ZPa01234.gz", "rb") as f:
        head = f.read(19).ljust(19, b"?")
    check("magic and method", head[:3] == b"\x1f\x8b\x08", head[:3])
    check("FNAME flag", head[3] == 0x08, head[3])
    check("stored time", int.from_bytes(head[4:8], "little") == 1500000000, head[4:8])
    check("best compression flag", head[8] == 2, head[8])
    check("stored name", head[10:19] == b"ZPa01234\0", head[10:19])
    _, out, _ = run(TOOL, "-n", "-c", "-d", "ZPa01234.gz")
    check("-c -d to stdout", out == data[:1000])
    _, out, _ = run(TOOL, "-n", "-c", stdin=data[:1000])
    if len(out) < 18:
        check("stdin to stdout", False, out)
        return
    check("-n: no name, no time", out[3] == 0 and out[4:8] == b"\0\0\0\0", out[:10])
    check("stdin to stdout", pygzip.decompress(out) == data[:1000])


def faults(data):
    """(what, file bytes, expected exit code, files left afterwards)."""
    good = pygzip.compress(data[:50000])
    bad_crc = bytearray(good)
    bad_crc[-8] ^= 0xFF
    cases = [
        ("cut file", good[: len(good) // 2], 1, ["x.gz"]),
        ("bad checksum", bytes(bad_crc), 1, ["x.gz"]),
        ("not gzip", b"plain text, not compressed\n", 1, ["x.gz"]),
        ("empty file", b"", 1, ["x.gz"]),
        ("joined members", good + good, 0, ["x"]),
        ("trailing bytes", good + b"junk", 2, ["x"]),
    ]
    for what, content, want_code, want_files in cases:
        for program in (TOOL, SYSTEM):
            if program is None:
                continue
            for name in files():
                os.remove(name)
            with open("x.gz", "wb") as f:
                f.write(content)
            code, _, err = run(program, "-d", "-f", "x.gz")
            who = "tool" if program == TOOL else "system gzip"
            check(f"{what} ({who}): exit", code == want_code, f"{code} {err}")
            check(f"{what} ({who}): files", files() == want_files, files())
            if program == TOOL and code != 0:
                check(f"{what}: a message on stderr", err.startswith("gzip: x.gz: "), err)
    for name in files():
        os.remove(name)
    with open("x.gz", "wb") as f:
        f.write(good + good)
    _, out, _ = run(TOOL, "-d", "-c", "x.gz")
    check("joined members: both", out == data[:50000] * 2)


def refusals(data):
    """Nothing is overwritten or lost without -f, as gzip has it."""
    for name in files():
        os.remove(name)
    with open("a", "wb") as f:
        f.write(data[:100])
    with open("a.gz", "wb") as f:
        f.write(b"keep me")
    code, _, err = run(TOOL, "a")
    check("existing output: warning", code == 2 and "already exists" in err, f"{code} {err}")
    with open("a.gz", "rb") as f:
        check("existing output kept", f.read() == b"keep me")
    code, _, _ = run(TOOL, "-f", "a")
    check("-f overwrites", code == 0 and files() == ["a.gz"], files())
    code, _, err = run(TOOL, "a.gz")
    check("already compressed: warning", code == 2 and "already has .gz suffix" in err, err)
    with open("b", "wb") as f:
        f.write(b"x")
    code, _, err = run(TOOL, "-d", "b")
    check("unknown suffix: warning", code == 2 and "unknown suffix" in err, f"{code} {err}")
    code, _, err = run(TOOL, "-d", "missing.gz")
    check("missing file: error", code == 1 and "missing.gz" in err, f"{code} {err}")
    code, _, _ = run(TOOL, "-k", "-9", "b")
    check("-k keeps the input", code == 0 and "b" in files() and "b.gz" in files(), files())
    code, _, _ = run(TOOL, "-t", "b.gz")
    check("-t of a good file", code == 0)
    code, _, err = run(TOOL, "-Z")
    check("unknown option", code == 1 and "invalid option" in err, f"{code} {err}")
    code, out, _ = run(TOOL, "-qdf", "a.gz")
    check("bundled options", code == 0 and files().count("a") == 1, f"{code} {files()}")


def main():
    if SYSTEM is None:
        print("note: no system gzip; the tool is checked against itself and Python")
    data = payload()
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        round_trips(data)
        header(data)
        faults(data)
        refusals(data)
        os.chdir("/")
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
