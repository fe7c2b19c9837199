"""The two readings of the library's surface that must agree: the export
list of cmake/exports.cmake (names in ordinal order, each with the bytes of
arguments its stdcall form pops) and the declarations of include/plinkard.h.
The export check, the header check and the documentation checks read them
through here."""
import re


def listed_exports(path):
    """[(name, argument bytes)] of set(PLINKARD_EXPORTS ...), in ordinal order."""
    with open(path) as f:
        m = re.search(r"^set\(PLINKARD_EXPORTS\b(.*?)\)", f.read(), re.S | re.M)
    if m is None:
        raise SystemExit("%s: no set(PLINKARD_EXPORTS ...)" % path)
    words = [line.split("#", 1)[0] for line in m.group(1).splitlines()]
    words = " ".join(words).split()
    if len(words) % 2 != 0:
        raise SystemExit("%s: PLINKARD_EXPORTS is not a list of name and size pairs" % path)
    return [(words[i], int(words[i + 1])) for i in range(0, len(words), 2)]


def header_functions(text):
    """[(ordinal, name, [kind])] of the header, with kind 'text', 'buffer',
    'int' or 'callback' (the progress function), the ordinal from the "/* N." comment before each declaration."""
    found = []
    pattern = re.compile(r"/\* (\d+)\.(?:(?!\*/).)*\*/\s*PLINKARD_API int PLINKARD_CALL (\w+)\(([^)]*)\);",
                         re.S)
    for m in pattern.finditer(text):
        params = " ".join(m.group(3).split())
        kinds = []
        if params != "void":
            for p in params.split(","):
                p = p.strip()
                if p.startswith("const char*"):
                    kinds.append("text")
                elif p.startswith("char*"):
                    kinds.append("buffer")
                elif p.startswith("int "):
                    kinds.append("int")
                elif p.startswith("PlinkardProgress "):
                    kinds.append("callback")
                else:
                    raise SystemExit("header: unknown parameter %r" % p)
        found.append((int(m.group(1)), m.group(2), kinds))
    return found


def declared_names(text):
    """Every function the header declares, whatever comment stands before it."""
    return re.findall(r"PLINKARD_API\s+int\s+PLINKARD_CALL\s+(\w+)\s*\(", text)
