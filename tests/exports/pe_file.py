"""The tables of a PE file (a DLL or an EXE, 32 or 64 bits), read from its
bytes: sections, export table, import table, resource root.

The checks read these here rather than from a tool's printout: objdump's
layout of the same tables changes between binutils releases, the file's
layout does not.
"""
import struct

# Indexes into the optional header's data directories.
EXPORT_DIRECTORY = 0
IMPORT_DIRECTORY = 1
RESOURCE_DIRECTORY = 2


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ" or len(data) < 0x40:
            raise ValueError("not a PE file")
        pe, = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        count, = struct.unpack_from("<H", data, pe + 6)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        optional = pe + 24
        magic, = struct.unpack_from("<H", data, optional)
        if magic not in (0x10B, 0x20B):
            raise ValueError("unknown optional header magic %#x" % magic)
        self.wide = magic == 0x20B
        directories = optional + (112 if self.wide else 96)
        directory_count, = struct.unpack_from("<I", data, directories - 4)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(min(directory_count, 16))]
        self.sections = []
        table = optional + optional_size
        for i in range(count):
            name, vsize, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(errors="replace"), rva,
                                  max(vsize, raw_size), raw))

    def directory(self, index):
        """(RVA, size) of a data directory; (0, 0) when the file has none."""
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x outside every section" % rva)

    def u16(self, rva):
        return struct.unpack_from("<H", self.data, self.offset(rva))[0]

    def u32(self, rva):
        return struct.unpack_from("<I", self.data, self.offset(rva))[0]

    def text(self, rva, limit=4096):
        """The NUL-terminated text at rva, at most limit bytes of it."""
        start = self.offset(rva)
        end = self.data.find(b"\0", start, start + limit)
        if end < 0:
            raise ValueError("text at RVA %#x does not end within %d bytes" % (rva, limit))
        return self.data[start:end].decode("latin-1")

    def exports(self):
        """({name: ordinal}, [ordinals with code but no name]); ({}, []) when
        the file exports nothing."""
        rva, _ = self.directory(EXPORT_DIRECTORY)
        if rva == 0:
            return {}, []
        base, functions, names, address_table, name_table, ordinal_table = struct.unpack_from(
            "<6I", self.data, self.offset(rva) + 16)
        named = {}
        for i in range(names):
            name = self.text(self.u32(name_table + 4 * i))
            named[name] = base + self.u16(ordinal_table + 2 * i)
        unnamed = [base + i for i in range(functions)
                   if self.u32(address_table + 4 * i) and base + i not in named.values()]
        return named, unnamed

    def imports(self):
        """{dll name in lower case: [function names; "#N" for one taken by
        ordinal N]}."""
        rva, _ = self.directory(IMPORT_DIRECTORY)
        result = {}
        if rva == 0:
            return result
        thunk_size = 8 if self.wide else 4
        by_ordinal = 1 << (8 * thunk_size - 1)
        fmt = "<Q" if self.wide else "<I"
        while True:
            lookup, _, _, name_rva, address = struct.unpack_from("<5I", self.data,
                                                                 self.offset(rva))
            if name_rva == 0 and lookup == 0 and address == 0:
                return result
            functions = result.setdefault(self.text(name_rva).lower(), [])
            thunk = lookup or address
            while True:
                entry, = struct.unpack_from(fmt, self.data, self.offset(thunk))
                if entry == 0:
                    break
                if entry & by_ordinal:
                    functions.append("#%d" % (entry & 0xFFFF))
                else:
                    functions.append(self.text((entry & 0x7FFFFFFF) + 2))  # after the hint
                thunk += thunk_size
            rva += 20


def read(path):
    with open(path, "rb") as f:
        return PeFile(f.read())
