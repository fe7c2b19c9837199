#!/usr/bin/env python3
"""Runs a host written in another language with the declarations of
docs/api.md, as printed, against plinkard-server on loopback, and checks
every result, every status text read through fnGetErrorText, and every
byte that moved.

usage: run_language_host.py --language csharp|pascal|python|java --api docs/api.md
           --server PLINKARD_SERVER --library-dir DIR --address 127.0.0.N
           [--preload LIB]

The host (tests/docs/hosts) logs in with a wrong password (-9), tries an
upload on that refused connection (-22, 10057), logs in, uploads a file and
the package it packed, downloads a document twice (the second time: no
data), fails an upload of a missing file, then runs fnRecvUnPackFile into a
missing folder (refused before the login) and into "in" with empty texts for
the other two folders. Then it stops a download of BIG from its progress
function, downloads BIG whole following the figures, and stops an upload
from a second thread. The package that the job unpacks, the uploads, the
download, the listing and the activity log's line ends are all checked.
--preload names a sanitizer runtime that a sanitized library needs first.
The Free Pascal host converts, last, two UTF-8 names to code page 1252
with the unit's ToCodePage. The Java host runs under LANG=C and packs, last, an InfoFile whose name
and package name are not ASCII, which only the interface's own encoding
passes on as the file system spells them.
"""
import argparse
import errno
import os
import shutil
import subprocess
import sys
import tempfile

import api_blocks
from doc_server import start_server, stop_server

HOSTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts")
USER, PASSWORD = "demo", "Demo-2024"
FIELDS_A = [("SHOPCO", 39), ("SUPPLIERCO", 39), ("KEY00000004711", 14), ("ORDR", 4),
            ("D96A", 6), ("ORDER4711", 20), ("CC0000", 6)]
FIELDS_B = [("SHOPCO", 39), ("SUPPLIERCO", 39), ("KEY00000004712", 14), ("ORDR", 4),
            ("D96A", 6), ("ORDER4712", 20), ("CC0000", 6)]
DOC_A = b"UNH+1+ORDERS:D:96A:UN'BGM+220+PO-4711'\n"
DOC_B = bytes(range(256)) * 9  # every byte value, across packet ends
# The download a progress function stops and then follows to its end, and
# the upload a second thread stops.
BIG = bytes((i * 31 + 7) % 251 for i in range(4 * 1024 * 1024))
BIG_UPLOAD = BIG * 4


def pad(text, width):
    return text.ljust(width)[:width]


def header_data(fields):
    return "".join(pad(v, w) for v, w in fields).encode()


def package_entry(fields, data):
    header = "'KVH:" + ";".join(pad(v, w) for v, w in fields) + "'"
    trailer = "'KVT:" + pad(fields[2][0], 14) + "'"
    return header.encode() + data + trailer.encode()


def info_entry(fields, path):
    return header_data(fields) + path.encode() + b"\r\n*\r\n"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    """The file's bytes; None when it is not there."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def run(command, cwd, env, what):
    p = subprocess.run(command, cwd=cwd, env=env, capture_output=True, timeout=240)
    if p.returncode != 0:
        sys.exit("%s failed (%d):\n%s%s" % (what, p.returncode, p.stdout.decode(errors="replace"),
                                             p.stderr.decode(errors="replace")))
    return p.stdout.decode(errors="replace")


TOOLS = {"csharp": ["mcs", "mono"], "pascal": ["fpc"], "python": ["/usr/bin/python3"],
         "java": ["javac", "java"]}
JNA = "/usr/share/java/jna.jar"
# Names of the Java host's last call, as UTF-8 in the file system.
WIDE_INFO, WIDE_PACKAGE = "größe αβγ.txt", "größe αβγ.pkg"


def build_host(language, api, client, library_dir, env):
    """Writes the page's declarations and the host into client; returns the
    command that runs the host."""
    for tool in TOOLS.get(language, []):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed (scripts/install-deps.sh installs it)" % tool)
    if language == "csharp":
        # As printed, for Windows, with the page's dllmap for mono; and in
        # the Linux form the page gives, which runs the day's calls.
        declarations = api_blocks.block(api, "C# (.NET)", "csharp")
        windows_name = 'const string Dll = "plinkard.dll";'
        linux_name = 'const string Dll = "libplinkard.so.0";'
        if windows_name not in declarations or ("`%s`" % linux_name) not in api:
            sys.exit("docs/api.md no longer names the library as the test expects")
        write(os.path.join(client, "Plinkard.cs"), declarations.encode())
        write(os.path.join(client, "PlinkardLinux.cs"),
              declarations.replace(windows_name, linux_name).encode())
        write(os.path.join(client, "Host.exe.config"),
              api_blocks.block(api, "C# (.NET)", "xml").encode())
        shutil.copy(os.path.join(HOSTS, "Host.cs"), client)
        run(["mcs", "-nologo", "-warnaserror+", "-out:Host.exe", "Plinkard.cs", "Host.cs"], client,
            env, "mcs")
        run(["mcs", "-nologo", "-warnaserror+", "-out:HostLinux.exe", "PlinkardLinux.cs",
             "Host.cs"], client, env, "mcs")
        mapped = run(["mono", "Host.exe"], client, env, "the host with the dllmap")
        if mapped != "fnCloseSocket 10038\n":
            sys.exit("the host with the dllmap: %r" % mapped)
        return ["mono", "HostLinux.exe"]
    if language == "pascal":
        write(os.path.join(client, "plinkard.pas"),
              api_blocks.block(api, "Delphi and Free Pascal", "pascal").encode())
        shutil.copy(os.path.join(HOSTS, "host.pas"), client)
        run(["fpc", "-v0", "-Sew", "-Fl" + library_dir, "host.pas"], client, env, "fpc")
        return [os.path.join(client, "host")]
    if language == "python":
        write(os.path.join(client, "plinkard.py"),
              api_blocks.block(api, "Python (ctypes)", "python").encode())
        shutil.copy(os.path.join(HOSTS, "host.py"), client)
        return ["/usr/bin/python3", "host.py"]
    if language == "java":
        if not os.path.isfile(JNA):
            sys.exit("%s is missing (libjna-java; scripts/install-deps.sh installs it)" % JNA)
        write(os.path.join(client, "Plinkard.java"),
              api_blocks.block(api, "Java (JNA)", "java").encode())
        shutil.copy(os.path.join(HOSTS, "Host.java"), client)
        run(["javac", "-encoding", "UTF-8", "-Werror", "-Xlint:all", "-cp", JNA, "Plinkard.java",
             "Host.java"], client, env, "javac")
        # As a host meets it: the JVM's charset is ASCII here.
        env["LANG"] = env["LC_ALL"] = "C"
        return ["java", "-Xshare:off", "-cp", os.pathsep.join([client, JNA]), "Host"]
    sys.exit("unknown language " + language)


def expected_output(language):
    enoent = os.strerror(errno.ENOENT)
    return "".join([
        "fnLogFileDesc 0\n",
        "fnPackFile 0\n",
        "fnOpenSocket -9\n",
        "error 1 [S0011]:UserId/Password Error \\n\n",
        "fnSendFile -22\n",
        "error 10057 [S1011]:send data to server error : [C10057]:Socket is not connected.\\n\n",
        "fnOpenSocket 0\n",
        "fnSendFile 0\n",
        "fnSendFile 0\n",
        "fnRecvFile 0\n",
        "fnRecvFile 2\n",
        "fnSendFile -1\n",
        # fnSendFile's own checks leave the number of the call before.
        "error 0 [S1010]:open missing.bin file error:%s\n" % enoent,
        "fnCloseSocket 0\n",
        "fnRecvUnPackFile -1\n",
        "error 0 [S3107]:the target folder nowhere does not exist : %s\\n\n" % enoent,
        "fnRecvUnPackFile 0\n",
        "fnOpenSocket 0\n",
        "progress -30\n",
        "error 10004 [S6004]:fnRecvFile stopped by the host\\n\n",
        "fnOpenSocket 0\n",
        "progress 0 %d %d 0\n" % (len(BIG), len(BIG)),
        "cancel -30 1\n",
        "error 10004 [S6004]:fnSendFile stopped by the host\\n\n",
        "fnSetProgress 0\n",
    ] + {"java": ["fnPackFile 0\n"],
         # "äö x.bin" in code page 1252; "αβγ" is not in it.
         "pascal": ["ToCodePage E4F620782E62696E\n", "ToCodePage cannot\n"]}.get(language, []))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--language", required=True)
    ap.add_argument("--api", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--library-dir", required=True)
    ap.add_argument("--address", required=True)
    ap.add_argument("--preload")
    args = ap.parse_args()
    args.library_dir = os.path.abspath(args.library_dir)
    args.server = os.path.abspath(args.server)
    api = api_blocks.read_api(args.api)

    problems = []
    with tempfile.TemporaryDirectory(prefix="plinkard-%s." % args.language) as work:
        client = os.path.join(work, "client")
        os.makedirs(os.path.join(client, "in"))
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = args.library_dir + (
            ":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
        env.setdefault("HOME", work)
        if args.preload:
            env["LD_PRELOAD"] = args.preload
            env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0"
            if args.language == "java":
                # The JVM takes faults of its own on purpose.
                env["ASAN_OPTIONS"] += ":handle_segv=0:allow_user_segv_handler=1"
        command = build_host(args.language, api, client, args.library_dir, env)

        write(os.path.join(client, "plinkard.ini"), ("[main]\nPIA=%s\n" % args.address).encode())
        write(os.path.join(client, "a.edi"), DOC_A)
        write(os.path.join(client, "b.edi"), DOC_B)
        write(os.path.join(client, "info.txt"),
              info_entry(FIELDS_A, "a.edi") + info_entry(FIELDS_B, "b.edi") + b"<<EOF>>\r\n")
        write(os.path.join(client, "names.txt"), "äö x.bin\ngröße αβγ.bin\n".encode())
        write(os.path.join(client, WIDE_INFO).encode(), info_entry(FIELDS_A, "a.edi") + b"<<EOF>>\r\n")
        upload = bytes((i * 7 + 3) % 256 for i in range(5000))
        write(os.path.join(client, "upload.bin"), upload)
        write(os.path.join(client, "bigup.bin"), BIG_UPLOAD)
        document = bytes((i * 13 + 1) % 256 for i in range(3030))
        package = package_entry(FIELDS_A, DOC_A) + package_entry(FIELDS_B, DOC_B)
        server = start_server(args.server, args.address, work, USER, PASSWORD,
                              {"DOC": document, "PKG": package, "BIG": BIG})
        try:
            p = subprocess.run(command + [USER, PASSWORD], cwd=client, env=env,
                               capture_output=True, timeout=240)
            out = p.stdout.decode(errors="replace")
            want = expected_output(args.language)
            if p.returncode != 0 or out != want:
                problems.append("host: status %d\nstdout:\n%s\nwanted:\n%s\nstderr:\n%s" %
                                (p.returncode, out, want,
                                 p.stderr.decode(errors="replace")))
            inbox = os.path.join(work, "root", "inbox", USER)
            uploads = sorted(read(os.path.join(inbox, n)) for n in os.listdir(inbox)) \
                if os.path.isdir(inbox) else []
            if uploads != sorted([upload, package]):
                problems.append("the server's inbox holds %d files, not the upload and the package"
                                " byte for byte" % len(uploads))
            if read(os.path.join(client, "out.pkg")) != package:
                problems.append("out.pkg is not the package of info.txt")
            if (args.language == "java" and
                    read(os.path.join(client, WIDE_PACKAGE).encode()) != package_entry(FIELDS_A, DOC_A)):
                problems.append("%s is not the package of %s: %r" %
                                (WIDE_PACKAGE, WIDE_INFO, sorted(os.listdir(client.encode()))))
            if read(os.path.join(client, "doc.bin")) != document:
                problems.append("doc.bin is not the server's DOC")
            if read(os.path.join(client, "big.bin")) != BIG:
                problems.append("big.bin is not the server's BIG")
            if os.path.exists(os.path.join(client, "again.bin")):
                problems.append("no data left again.bin behind")
            for name, data in [("ORDER4711", DOC_A), ("ORDER4712", DOC_B)]:
                path = os.path.join(client, "in", name)
                if not os.path.isfile(path) or read(path) != data:
                    problems.append("in/%s was not unpacked whole" % name)
            want_listing = (header_data(FIELDS_A) + b"in/ORDER4711\r\n" + header_data(FIELDS_B) +
                            b"in/ORDER4712\r\n")
            if read(os.path.join(client, "pkg.lst")) != want_listing:
                problems.append("pkg.lst: %r" % read(os.path.join(client, "pkg.lst")))
            left = sorted(n for n in os.listdir(client) if n.startswith("QJ") or ".part" in n)
            if left:
                problems.append("temporary files left: %r" % left)
            log = read(os.path.join(client, "host.log")) or b""
            for line in [b"pack a.edi file : File Size = %d bytes\r\n" % len(DOC_A),
                         b"pack b.edi file : File Size = %d bytes\r\n" % len(DOC_B),
                         b"receive in/ORDER4712 file : file size = %d bytes\r\n" % len(DOC_B)]:
                if line not in log:
                    problems.append("the log lacks %r: %r" % (line, log))
            if b"\n" in log.replace(b"\r\n", b""):
                problems.append("a log line ends in LF alone: %r" % log)
        finally:
            stop_server(server)

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("the %s host ran as documented" % args.language)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
