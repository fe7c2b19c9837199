#!/usr/bin/env python3
"""Checks the Windows files the build ships, without running them.

  version FILE --version X.Y.Z --name NAME
      FILE's VERSIONINFO resource: the fixed file and product version X.Y.Z.0,
      the strings FileVersion and ProductVersion X.Y.Z, OriginalFilename
      NAME, a description and the copyright holder.
  debug DLL --objdump TOOL
      DLL has no debug sections and a .gnu_debuglink naming DLL.debug beside
      it, whose checksum matches; DLL.debug holds the debug information.
  implib LIB --nm TOOL [--decorated]
      LIB (libplinkard.dll.a or plinkard.lib) defines for each of the
      listed functions exactly the symbol a host's compiler asks for
      (_fnOpenSocket@12 and __imp__fnOpenSocket@12 on i686, fnOpenSocket
      and __imp_fnOpenSocket on x86-64), and no other function symbol.
  imports EXE
      EXE, a host linked against an import library, imports the listed
      functions from plinkard.dll under their plain names (read from the
      file's import table, not from a tool's printout).
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "exports"))
import pe_file  # noqa: E402
from export_list import listed_exports  # noqa: E402

# Name and bytes of arguments, in ordinal order: the one export list.
EXPORTS = listed_exports(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                      "cmake", "exports.cmake"))
HOLDER = "The plinkard developers"


def version_resource(data):
    pe = pe_file.PeFile(data)
    root_rva, _ = pe.directory(pe_file.RESOURCE_DIRECTORY)
    if root_rva == 0:
        raise ValueError("no resources")
    root = pe.offset(root_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, directory + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
            yield ident, target

    def first(directory, want=None):
        for ident, target in entries(directory):
            if want is None or ident == want:
                return target
        raise ValueError("no version resource")

    types = first(root, 16)  # RT_VERSION
    names = root + (first(root + (types & 0x7FFFFFFF)) & 0x7FFFFFFF)
    leaf = root + first(names)
    rva, size = struct.unpack_from("<II", data, leaf)
    start = pe.offset(rva)
    return data[start:start + size]


def align(n):
    return (n + 3) & ~3


def parse_block(blob, offset):
    """One VS_VERSIONINFO-style node: (key, value, children, next offset)."""
    length, value_length, kind = struct.unpack_from("<HHH", blob, offset)
    end = offset + length
    pos = offset + 6
    key_end = pos
    while blob[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = blob[pos:key_end].decode("utf-16-le")
    pos = align(key_end + 2)
    if kind == 1:  # text: the length counts UTF-16 units, NUL included
        raw = blob[pos:pos + 2 * value_length]
        value = raw.decode("utf-16-le").split("\0")[0]
        pos += 2 * value_length
    else:
        value = blob[pos:pos + value_length]
        pos += value_length
    pos = align(pos)
    children = []
    while pos < end:
        child = parse_block(blob, pos)
        children.append(child[:3])
        pos = align(child[3])
    return key, value, children, end


def check_version(path, version, name):
    problems = []
    with open(path, "rb") as f:
        data = f.read()
    try:
        key, fixed, children, _ = parse_block(version_resource(data), 0)
    except (ValueError, struct.error) as e:
        return ["%s: %s" % (path, e)]
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        return ["%s: no VS_VERSION_INFO with fixed file information" % path]
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    parts = [int(p) for p in version.split(".")] + [0]
    want_ms, want_ls = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
    if signature != 0xFEEF04BD:
        problems.append("bad fixed file information signature %#x" % signature)
    if (file_ms, file_ls) != (want_ms, want_ls):
        problems.append("file version %d.%d.%d.%d" %
                        (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF))
    if (product_ms, product_ls) != (want_ms, want_ls):
        problems.append("product version %d.%d.%d.%d" % (product_ms >> 16, product_ms & 0xFFFF,
                                                         product_ls >> 16, product_ls & 0xFFFF))
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, table in tables:
                for string_key, value, _ in table:
                    strings[string_key] = value
    want = {"FileVersion": version, "ProductVersion": version, "OriginalFilename": name,
            "ProductName": "plinkard", "CompanyName": HOLDER}
    for k, v in want.items():
        if strings.get(k) != v:
            problems.append("%s is %r, want %r" % (k, strings.get(k), v))
    if not strings.get("FileDescription"):
        problems.append("no FileDescription")
    if HOLDER not in strings.get("LegalCopyright", ""):
        problems.append("LegalCopyright %r does not name %s" %
                        (strings.get("LegalCopyright"), HOLDER))
    return ["%s: %s" % (path, p) for p in problems]


def section_names(objdump, path):
    out = subprocess.run([objdump, "-h", path], check=True, capture_output=True,
                         text=True).stdout
    return [m.group(1) for m in re.finditer(r"^\s*\d+\s+(\S+)", out, re.M)]


def check_debug(path, objdump):
    problems = []
    debug_file = path + ".debug"
    sections = section_names(objdump, path)
    left = [s for s in sections if s.startswith(".debug")]
    if left:
        problems.append("debug sections left in the DLL: %s" % left)
    if ".gnu_debuglink" not in sections:
        problems.append("no .gnu_debuglink section")
    elif not os.path.exists(debug_file):
        problems.append("no %s" % debug_file)
    if problems:
        return ["%s: %s" % (path, p) for p in problems]
    link = subprocess.run([objdump, "-s", "-j", ".gnu_debuglink", path], check=True,
                          capture_output=True, text=True).stdout
    raw = b""
    for line in link.splitlines():
        m = re.match(r"^ [0-9a-f]{4,} ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if m:
            raw += bytes.fromhex(m.group(1).replace(" ", ""))
    name = raw.split(b"\0")[0].decode()
    crc_at = align(len(name) + 1)
    if name != os.path.basename(debug_file):
        problems.append(".gnu_debuglink names %r" % name)
    elif len(raw) >= crc_at + 4:
        crc, = struct.unpack_from("<I", raw, crc_at)
        with open(debug_file, "rb") as f:
            actual = zlib.crc32(f.read()) & 0xFFFFFFFF
        if crc != actual:
            problems.append("debug link checksum %#x, file's %#x" % (crc, actual))
    if ".debug_info" not in section_names(objdump, debug_file):
        problems.append("%s holds no .debug_info" % debug_file)
    return ["%s: %s" % (path, p) for p in problems]


def check_implib(path, nm, decorated):
    out = subprocess.run([nm, path], check=True, capture_output=True, text=True).stdout
    defined = set()
    for line in out.splitlines():
        parts = line.split()
        # Only the functions' own symbols: dlltool also names a few after the
        # build folder's path, which may hold any letters.
        name = parts[-1] if len(parts) >= 2 else ""
        if parts[-2:-1] in (["T"], ["I"]) and name.lstrip("_").startswith(("fn", "imp__fn", "imp_fn")):
            defined.add(name)
    want = set()
    for name, size in EXPORTS:
        symbol = "_%s@%d" % (name, size) if decorated else name
        want |= {symbol, ("__imp_" + symbol)}
    problems = []
    if want - defined:
        problems.append("missing %s" % sorted(want - defined))
    if defined - want:
        problems.append("unexpected %s" % sorted(defined - want))
    return ["%s: %s" % (path, p) for p in problems]


def check_imports(path):
    try:
        imports = pe_file.read(path).imports()
    except (ValueError, struct.error) as e:
        return ["%s: %s" % (path, e)]
    names = set(imports.get("plinkard.dll", []))
    want = {name for name, _ in EXPORTS}
    if names != want:
        return ["%s imports from plinkard.dll %s, want %s" % (path, sorted(names), sorted(want))]
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["version", "debug", "implib", "imports"])
    ap.add_argument("file")
    ap.add_argument("--version")
    ap.add_argument("--name")
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--decorated", action="store_true")
    args = ap.parse_args()
    if args.what == "version":
        problems = check_version(args.file, args.version, args.name)
    elif args.what == "debug":
        problems = check_debug(args.file, args.objdump)
    elif args.what == "implib":
        problems = check_implib(args.file, args.nm, args.decorated)
    else:
        problems = check_imports(args.file)
    for p in problems:
        print(p)
    if problems:
        return 1
    print("%s: %s checked" % (args.file, args.what))
    return 0


if __name__ == "__main__":
    sys.exit(main())
