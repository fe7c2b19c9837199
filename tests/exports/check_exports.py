#!/usr/bin/env python3
"""Checks that the built library exports exactly the functions of the
export list (--exports, cmake/exports.cmake), at their ordinals.

--so FILE: the ELF shared object's defined dynamic symbols (nm -D).
--dll FILE: the DLL's export table (names and ordinals 1 and on, as the
export list gives them, no decorated alias, nothing exported by ordinal
alone) and its imports (system DLLs only), read from the file itself.
With --nm TOOL it also reads the whole symbol table (for a DLL, that of its
split debug information FILE.debug when there is one) and checks that none
of the test seams' code or state was built into the shipped library.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

import pe_file
from export_list import listed_exports

DEFAULT_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                            "exports.cmake")
# The names in ordinal order, from the list (--exports names another).
EXPORTS = [name for name, _ in listed_exports(DEFAULT_LIST)]
SYSTEM_DLLS = {"kernel32.dll", "ws2_32.dll", "msvcrt.dll", "advapi32.dll", "user32.dll",
               "secur32.dll", "crypt32.dll", "bcrypt.dll",
               "ntdll.dll", "api-ms-win-crt-runtime-l1-1-0.dll"}


def check_so(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] in "TtWDdBbRrVvi":
            names.add(parts[2].split("@")[0])
    names.discard("")
    problems = []
    if names != set(EXPORTS):
        problems.append("missing: %s" % sorted(set(EXPORTS) - names))
        problems.append("extra: %s" % sorted(names - set(EXPORTS)))
    return problems


def check_dll(path):
    problems = []
    try:
        pe = pe_file.read(path)
        ordinals, unnamed = pe.exports()
        imports = set(pe.imports())
    except (ValueError, struct.error) as e:
        return ["%s: %s" % (path, e)]
    if not ordinals:
        return ["no export name table"]
    want = {name: i + 1 for i, name in enumerate(EXPORTS)}
    if set(ordinals) != set(want):
        problems.append("names differ: missing %s extra %s" %
                        (sorted(set(want) - set(ordinals)), sorted(set(ordinals) - set(want))))
    for name, ordinal in want.items():
        if name in ordinals and ordinals[name] != ordinal:
            problems.append("%s at ordinal %d, want %d" % (name, ordinals[name], ordinal))
    if unnamed:
        problems.append("exports without a name at ordinals %s" % unnamed)
    foreign = sorted(d for d in imports if d not in SYSTEM_DLLS)
    if foreign:
        problems.append("imports non-system DLLs: %s" % foreign)
    return problems


# What only the test build has: the seams' arming calls and their state.
SEAM_SYMBOLS = re.compile(
    r"InjectWriteFault|InjectReadFault|FailNextSocketCall|ClearSocketFaults|"
    r"FailNextThreadStart|FailNextFlush|SetCallObserver|SetTimeoutForTest|"
    r"SetGzipProgramForTest|ResetTestSeams|t_socket_faults|g_timeout_override|"
    r"g_gzip_for_test|g_write_budget|g_read_budget|g_call_observer|"
    r"RefuseNextTls13Credentials|g_refuse_tls13_credentials")


def check_no_seams(path, nm):
    import os
    symbols = path + ".debug" if os.path.exists(path + ".debug") else path
    run = subprocess.run([nm, "-C", symbols], capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout.strip():
        return ["no symbol table to check for test seams in %s" % symbols]
    found = sorted({line.split(None, 2)[-1] for line in run.stdout.splitlines()
                    if SEAM_SYMBOLS.search(line)})
    return ["test seam in the shipped library: %s" % name for name in found]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--so")
    ap.add_argument("--dll")
    ap.add_argument("--nm")
    ap.add_argument("--exports", default=DEFAULT_LIST)
    args = ap.parse_args()
    EXPORTS[:] = [name for name, _ in listed_exports(args.exports)]
    problems = check_so(args.so) if args.so else check_dll(args.dll)
    if args.nm:
        problems += check_no_seams(args.so or args.dll, args.nm)
    for p in problems:
        print("export check: " + p)
    if problems:
        return 1
    print("export check: the %d functions of the list, nothing else%s" %
          (len(EXPORTS), ", and no test seam" if args.nm else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
