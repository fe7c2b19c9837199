#!/usr/bin/env python3
"""Checks every language block of docs/api.md against include/plinkard.h:
the same functions in ordinal order, each with the header's number of
arguments, each argument of the kind the header gives it (a text, the
buffer of fnGetErrorText, an int), and for the bindings that name them the
ordinals and export names. Also the ordinal table of the page and the
export list the build makes the .def files from. VB.NET and VB6 have no
compiler here, so this is their test; C#, Delphi, Python and Java are also
run.

usage: check_declarations.py API_MD PLINKARD_H EXPORTS_CMAKE
"""
import os
import re
import sys

import api_blocks

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "exports"))
from export_list import header_functions, listed_exports  # noqa: E402


def compare(problems, where, want, got):
    """want: [(name, kinds)] in ordinal order; got likewise."""
    if [n for n, _ in got] != [n for n, _ in want]:
        problems.append("%s: functions %s, the header has %s" %
                        (where, [n for n, _ in got], [n for n, _ in want]))
        return
    for (name, kinds), (_, got_kinds) in zip(want, got):
        if got_kinds != kinds:
            problems.append("%s: %s takes %s, the header %s" % (where, name, got_kinds, kinds))


def kinds_of(params, text_types, buffer_types, int_types, where, problems,
             callback_types=frozenset()):
    kinds = []
    for t in params:
        if t in callback_types:
            kinds.append("callback")
        elif t in text_types:
            kinds.append("text")
        elif t in buffer_types:
            kinds.append("buffer")
        elif t in int_types:
            kinds.append("int")
        else:
            problems.append("%s: unknown parameter type %r" % (where, t))
    return kinds


def csharp(code, problems):
    got = []
    for m in re.finditer(r"public static extern int (\w+)\(([^)]*)\);", code):
        params = [p.split()[0] for p in " ".join(m.group(2).split()).split(",") if p.strip()]
        got.append((m.group(1), kinds_of(params, {"string"}, {"StringBuilder"}, {"int"},
                                         "C# " + m.group(1), problems, {"ProgressFunction"})))
    attributes = re.findall(r"\[DllImport\(([^\]]*)\)\]", code)
    for a in attributes:
        a = " ".join(a.split())
        if "CharSet.Ansi" in a and not ("BestFitMapping = false" in a and
                                        "ThrowOnUnmappableChar = true" in a):
            problems.append("C#: an ANSI import without BestFitMapping = false, "
                            "ThrowOnUnmappableChar = true: " + a)
        if "CallingConvention = Std" not in a:
            problems.append("C#: an import without the stdcall convention: " + a)
    return got


def vbnet(code, problems):
    """Each function a DllImport of the DLL inside the Module: the attribute
    on its own line, then Public Function ... As Integer and End Function.
    A Declare cannot take BestFitMapping and ThrowOnUnmappableChar, so it is
    refused, and so is Shared, which a Module's members cannot be."""
    got = []
    if not re.search(r"^Public Module \w+$", code, re.M) or "End Module" not in code:
        problems.append("VB.NET: the declarations are not inside a Public Module")
    dll = re.search(r'^\s*Private Const Dll As String = "plinkard\.dll"$', code, re.M)
    if not dll:
        problems.append("VB.NET: no Private Const Dll As String = \"plinkard.dll\"")
    lines = code.splitlines()
    for i, line in enumerate(lines):
        if re.search(r"\bDeclare\b", line):
            problems.append("VB.NET: a Declare, which cannot refuse unmappable characters: " + line)
        if re.search(r"\bShared\b", line):
            problems.append("VB.NET: Shared inside a Module: " + line)
        m = re.match(r"\s*Public Function (\w+)\((.*)\) As Integer$", line)
        if not m:
            if ("Function" in line and "End Function" not in line and
                    not re.match(r"\s*Public Delegate Function ProgressFunction\(", line) and
                    line.strip() != "<UnmanagedFunctionPointer(CallingConvention.StdCall)>"):
                problems.append("VB.NET: a Function not of the form the others have: " + line)
            continue
        name, params_text = m.group(1), m.group(2)
        attribute = lines[i - 1].strip() if i > 0 else ""
        a = re.match(r"<DllImport\(Dll, (.*)\)>$", attribute)
        if not a:
            problems.append("VB.NET: %s has no <DllImport(Dll, ...)> on the line above" % name)
        else:
            fields = [f.strip() for f in a.group(1).split(",")]
            for wanted in ["CallingConvention:=CallingConvention.StdCall", "CharSet:=CharSet.Ansi",
                           "ExactSpelling:=True", "BestFitMapping:=False",
                           "ThrowOnUnmappableChar:=True"]:
                if wanted not in fields:
                    problems.append("VB.NET: %s's DllImport lacks %s" % (name, wanted))
        if i + 1 >= len(lines) or lines[i + 1].strip() != "End Function":
            problems.append("VB.NET: %s is not followed by End Function" % name)
        args = [p for p in params_text.split(",") if p.strip()]
        if any(not p.strip().startswith("ByVal ") for p in args):
            problems.append("VB.NET: %s passes an argument by reference" % name)
        params = [p.split(" As ")[1].strip() for p in args]
        got.append((name, kinds_of(params, {"String"}, {"System.Text.StringBuilder"},
                                   {"Integer"}, "VB.NET " + name, problems,
                                   {"ProgressFunction"})))
    return got


def java(code, problems):
    """The JNA interface: its abstract methods, the 32-bit DLL through a
    StdCallLibrary, both library names, and the encoding it sets."""
    got = []
    for m in re.finditer(r"^    int (\w+)\(([^)]*)\);", code, re.M):
        params = [p.split()[0] for p in " ".join(m.group(2).split()).split(",") if p.strip()]
        got.append((m.group(1), kinds_of(params, {"String"}, {"byte[]"}, {"int"},
                                         "Java " + m.group(1), problems, {"Progress"})))
    for wanted in ["public interface Plinkard extends Library",
                   "interface Windows32 extends Plinkard, StdCallLibrary",
                   'Native.load("libplinkard.so.0", Plinkard.class)',
                   'Native.load("plinkard.dll", Windows32.class)',
                   'System.setProperty("jna.encoding", encoding)']:
        if wanted not in code:
            problems.append("Java: the interface lacks " + wanted)
    return got


def vb6(code, problems):
    got = []
    for line in code.splitlines():
        m = re.match(r'Public Declare Function (\w+) Lib "plinkard\.dll" Alias "(\w+)" \((.*)\) As Long$',
                     line)
        if not m:
            if "Declare" in line:
                problems.append("VB6: a Declare without Alias or not of the usual form: " + line)
            continue
        if m.group(2) != m.group(1):
            problems.append("VB6: %s is aliased to %s" % (m.group(1), m.group(2)))
        args = [p for p in m.group(3).split(",") if p.strip()]
        if any(not p.strip().startswith("ByVal ") for p in args):
            problems.append("VB6: %s passes an argument by reference" % m.group(1))
        params = [p.split(" As ")[1].strip() for p in args]
        got.append((m.group(2), kinds_of(params, {"String"}, set(), {"Long"}, "VB6 " + m.group(1),
                                         problems)))
    return got


def pascal(code, header, problems):
    interface, _, implementation = code.partition("implementation")
    got = []
    for m in re.finditer(r"function (\w+)(\(([^)]*)\))?: Integer; stdcall;", interface):
        kinds = []
        if m.group(3):
            for group in " ".join(m.group(3).split()).split(";"):
                names, _, kind = group.partition(":")
                count = len([n for n in names.split(",") if n.strip()])
                kinds += kinds_of([kind.strip()] * count, {"PAnsiChar"}, set(), {"Integer"},
                                  "Delphi " + m.group(1), problems, {"TPlinkardProgress"})
        got.append((m.group(1), kinds))
    # Delphi's PAnsiChar serves as text and buffer alike.
    want = [(n, ["text" if k == "buffer" else k for k in kinds]) for _, n, kinds in header]
    compare(problems, "Delphi", want, got)
    if "{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}" not in code:
        problems.append("Delphi: the unit does not switch Free Pascal to Delphi mode")
    windows, _, other = implementation.partition("{$ELSE}")
    by_index = re.findall(r"function (\w+); external PlinkardDll index (\d+);", windows)
    if [(n, int(i)) for n, i in by_index] != [(n, o) for o, n, _ in header]:
        problems.append("Delphi: the ordinals %s differ from the header's" % by_index)
    by_name = re.findall(r"function (\w+); external PlinkardDll name '(\w+)';", other)
    if by_name != [(n, n) for _, n, _ in header]:
        problems.append("Delphi: the names bound on Linux %s differ from the header's" % by_name)


def python(code, problems):
    got = []
    for m in re.finditer(r'\("(\w+)", \[([^\]]*)\]\)', code):
        params = [p.strip() for p in m.group(2).split(",") if p.strip()]
        got.append((m.group(1), kinds_of(params, {"Text"}, {"ctypes.c_char_p"}, {"_INT"},
                                         "Python " + m.group(1), problems, {"PROGRESS"})))
    return got


def main():
    api_path, header_path, exports_path = sys.argv[1:4]
    api = api_blocks.read_api(api_path)
    with open(header_path) as f:
        header = header_functions(f.read())
    problems = []
    if [o for o, _, _ in header] != list(range(1, len(header) + 1)) or len(header) != len(listed_exports(exports_path)):
        problems.append("header: ordinals %s" % [o for o, _, _ in header])
    want = [(n, kinds) for _, n, kinds in header]

    table = re.findall(r"^\| (\d+) \| `(\w+)` \| (\d+) \|$", api, re.M)
    if [(int(o), n, int(b)) for o, n, b in table] != [(o, n, 4 * len(k)) for o, n, k in header]:
        problems.append("the ordinal table of docs/api.md differs from the header: %s" % table)
    pairs = listed_exports(exports_path)
    if pairs != [(n, 4 * len(k)) for _, n, k in header]:
        problems.append("cmake/exports.cmake differs from the header: %s" % pairs)

    compare(problems, "C#", want, csharp(api_blocks.block(api, "C# (.NET)", "csharp"), problems))
    compare(problems, "VB.NET", want,
            vbnet(api_blocks.block(api, "Visual Basic .NET", "vbnet"), problems))
    vb6_want = [(n, [{"buffer": "text", "callback": "int"}.get(k, k) for k in kinds])
                for n, kinds in want]
    compare(problems, "VB6", vb6_want,
            vb6(api_blocks.block(api, "Visual Basic 6 and VBA", "vb"), problems))
    pascal(api_blocks.block(api, "Delphi and Free Pascal", "pascal"), header, problems)
    compare(problems, "Python", want,
            python(api_blocks.block(api, "Python (ctypes)", "python"), problems))
    compare(problems, "Java", want, java(api_blocks.block(api, "Java (JNA)", "java"), problems))

    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("every declaration of docs/api.md matches the header's %d functions" % len(header))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
