#!/usr/bin/env python3
"""Checks that include/plinkard.h declares exactly the functions of the
export list in cmake/exports.cmake, which the .def files and the ELF version
script are written from: the same names in the same (ordinal) order, each
numbered with its ordinal, and each with as many arguments as its stdcall
size says (every argument is a pointer or an int, 4 bytes on i686).

usage: check_header.py PLINKARD_H EXPORTS_CMAKE
"""
import sys

from export_list import declared_names, header_functions, listed_exports


def main():
    header_path, exports_path = sys.argv[1:3]
    with open(header_path) as f:
        text = f.read()
    listed = listed_exports(exports_path)
    declared = header_functions(text)
    problems = []
    names = [n for n, _ in listed]
    if declared_names(text) != [n for _, n, _ in declared]:
        problems.append("declarations without their \"/* N.\" comment: %s" %
                        sorted(set(declared_names(text)) - {n for _, n, _ in declared}))
    if [n for _, n, _ in declared] != names:
        problems.append("the header declares %s, the list has %s" %
                        ([n for _, n, _ in declared], names))
    for ordinal, name, kinds in declared:
        if name not in names:
            continue
        want_ordinal = names.index(name) + 1
        if ordinal != want_ordinal:
            problems.append("%s is numbered %d in the header, ordinal %d in the list" %
                            (name, ordinal, want_ordinal))
        size = dict(listed)[name]
        if 4 * len(kinds) != size:
            problems.append("%s takes %d arguments in the header, the list pops %d bytes" %
                            (name, len(kinds), size))
    for p in problems:
        print("header check: " + p)
    if problems:
        return 1
    print("header check: plinkard.h declares the %d functions of cmake/exports.cmake" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
