#!/usr/bin/env python3
"""Builds the Windows SDK zip with cpack and checks what is inside.

usage: zip_test.py --build BUILD_I686 --other BUILD_X86_64 --source SRC --version X.Y.Z

The zip must hold exactly the documentation at its top and, for i686 and
x86-64, plinkard.dll with its debug file, both import libraries, the .def,
the headers, the CMake and pkg-config files, and gzip.exe with zlib's
licence (plinkard.exe for i686). The
DLLs export the functions of the export list and nothing else, carry the version
resource and are stripped; the import libraries bind the names a host's
compiler asks for. Last, a host project is configured against the unpacked
zip with find_package, built with mingw-w64 and run under wine.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "exports"))
sys.path.insert(0, here)
import check_exports  # noqa: E402
import check_windows_files as wf  # noqa: E402


def expected_entries(source, version):
    top = "plinkard-%s-windows-sdk/" % version
    names = {"README.md", "LICENSE", "CHANGELOG.md"}
    for pattern in ("*.md", "*.c"):
        for doc in glob.glob(os.path.join(source, "docs", "**", pattern), recursive=True):
            names.add("docs/" + os.path.relpath(doc, os.path.join(source, "docs")))
    for arch in ("i686", "x86_64"):
        names |= {arch + "/" + n for n in (
            "bin/plinkard.dll", "bin/plinkard.dll.debug", "bin/gzip.exe",
            "bin/gzip-LICENSE.txt", "include/plinkard.h",
            "include/plinkard_version.h", "lib/libplinkard.dll.a", "lib/plinkard.lib",
            "lib/plinkard.def", "lib/cmake/plinkard/plinkardConfig.cmake",
            "lib/cmake/plinkard/plinkardConfigVersion.cmake",
            "lib/cmake/plinkard/plinkardTargets.cmake", "lib/pkgconfig/plinkard.pc")}
    names.add("i686/bin/plinkard.exe")
    return top, {top + n for n in names}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--other", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--version", required=True)
    args = ap.parse_args()
    problems = []
    with tempfile.TemporaryDirectory(prefix="plinkard-zip.") as work:
        out = os.path.join(work, "out")
        run = subprocess.run(["cpack", "-G", "ZIP", "-B", out, "--config",
                              os.path.join(args.build, "CPackConfig.cmake")],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print("zip test: cpack -G ZIP failed")
            return 1
        zips = glob.glob(os.path.join(out, "*.zip"))
        want_name = "plinkard-%s-windows-sdk.zip" % args.version
        if [os.path.basename(z) for z in zips] != [want_name]:
            print("zip test: want %s, got %s" % (want_name, zips))
            return 1
        with zipfile.ZipFile(zips[0]) as z:
            got = {n for n in z.namelist() if not n.endswith("/")}
            top, want = expected_entries(args.source, args.version)
            if got != want:
                for n in sorted(want - got):
                    problems.append("missing " + n)
                for n in sorted(got - want):
                    problems.append("unexpected " + n)
            z.extractall(os.path.join(work, "sdk"))
        sdk = os.path.join(work, "sdk", top)
        for arch, tools in (("i686", "i686-w64-mingw32-"), ("x86_64", "x86_64-w64-mingw32-")):
            dll = os.path.join(sdk, arch, "bin", "plinkard.dll")
            lib = os.path.join(sdk, arch, "lib")
            if not os.path.exists(dll):
                continue
            for p in check_exports.check_dll(dll):
                problems.append("%s: %s" % (dll, p))
            problems += wf.check_version(dll, args.version, "plinkard.dll")
            problems += wf.check_debug(dll, tools + "objdump")
            decorated = arch == "i686"
            problems += wf.check_implib(os.path.join(lib, "libplinkard.dll.a"), tools + "nm",
                                        decorated)
            problems += wf.check_implib(os.path.join(lib, "plinkard.lib"), "llvm-nm", decorated)
            gzip_exe = os.path.join(sdk, arch, "bin", "gzip.exe")
            if os.path.exists(gzip_exe):
                problems += wf.check_version(gzip_exe, args.version, "gzip.exe")
        exe = os.path.join(sdk, "i686", "bin", "plinkard.exe")
        if os.path.exists(exe):
            problems += wf.check_version(exe, args.version, "plinkard.exe")
        if problems:
            for p in problems:
                print("zip test: " + p)
            return 1

        # A user's host project against the unpacked SDK.
        prefix = os.path.join(sdk, "i686")
        host_build = os.path.join(work, "host")
        for command in (
                ["cmake", "-S", os.path.join(here, "consumer"), "-B", host_build, "-G", "Ninja",
                 "-DCMAKE_TOOLCHAIN_FILE=" +
                 os.path.join(args.source, "cmake", "toolchain-i686-w64-mingw32.cmake"),
                 "-DCMAKE_PREFIX_PATH=" + prefix, "-DPLINKARD_WANT_VERSION=" + args.version],
                ["cmake", "--build", host_build]):
            run = subprocess.run(command, capture_output=True, text=True)
            if run.returncode != 0:
                print(run.stdout + run.stderr)
                print("zip test: %s failed" % " ".join(command[:2]))
                return 1
        run = subprocess.run([sys.executable, os.path.join(here, "run_host.py"), "--wine",
                              "--copy", os.path.join(prefix, "bin", "plinkard.dll"),
                              "--version", args.version, "--runtime-lookup",
                              os.path.join(host_build, "host.exe")])
        if run.returncode != 0:
            print("zip test: the host built against the SDK failed")
            return 1
    print("zip test: %s holds what it should; a host built against it runs" % want_name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
