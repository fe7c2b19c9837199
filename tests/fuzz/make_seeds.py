#!/usr/bin/env python3
"""Writes the small seed corpus of the three fuzz targets into DIR/<target>/."""
import os
import sys


def pad(s, n):
    return (s + " " * n)[:n]


def header_data(name="INV0001", key="KEY00000000001", field7="CC0000"):
    return (pad("SENDER", 39) + pad("RECEIVER", 39) + pad(key, 14) + pad("F4", 4)
            + pad("F5", 6) + pad(name, 20) + pad(field7, 6))


def package_header(name="INV0001", key="KEY00000000001", code="CC"):
    return ("'KVH:" + pad("SENDER", 39) + ";" + pad("RECEIVER", 39) + ";" + pad(key, 14) + ";"
            + pad("F4", 4) + ";" + pad("F5", 6) + ";" + pad(name, 20) + ";"
            + pad(code + "0000", 6) + "'")


def trailer(key="KEY00000000001"):
    return "'KVT:" + pad(key, 14) + "'"


def entry(name, data, key="KEY00000000001"):
    return package_header(name, key) + data + trailer(key)


def main():
    out = sys.argv[1]
    seeds = {
        "unpack": {
            "empty": "",
            "one": entry("INV0001", "hello"),
            "two": entry("A", "first", "K1") + entry("B", "second\r\n", "K2"),
            "empty-data": entry("E", ""),
            "same-name": entry("D", "1", "K1") + entry("D", "2", "K2"),
            "bad-trailer": package_header() + "data" + trailer("OTHER"),
            "cut": package_header() + "partial data",
            "short": package_header()[:100],
            "backslash": entry("..\\evil", "x"),
            "dotdot": entry("..", "x"),
            "blank-name": entry("", "x"),
            "not-cc": package_header(code="XY") + "x" + trailer(),
            "tail": entry("A", "x") + "xy",
            "inner-trailer": entry("A", "a" + trailer() + "b"),
            "line-end-name": entry("A\r\nB", "x"),
            "final-dot": entry("INV0001.", "x"),
        },
        "infofile": {
            "empty": "",
            "eof": "<<EOF>>\r\n",
            "one": header_data() + "a\r\n*\r\n",
            "three": header_data("A") + "a\r\n*\r\n" + header_data("B", field7="CC0002") + "b\r\n$x\r\n$\r\n*\r\n"
                     + header_data("C") + "c\r\n* text\r\n<<EOF>>\r\n",
            "missing": header_data() + "nofile\r\n*\r\n",
            "no-star": header_data() + "a\r\n-\r\n",
            "lf-only": header_data() + "a\n*\n",
            "short-line": header_data()[:120] + "\r\n*\r\n",
            "empty-path": header_data() + "\r\n*\r\n",
            "blank-count": header_data(field7="CC    ") + "a\r\n*\r\n",
            "extra-long": header_data(field7="CC0001") + "a\r\n$" + "y" * 45 + "\r\n*\r\n",
            "no-separator": header_data() + "a\r\n",
            "plus-count": header_data(field7="CC+001") + "a\r\n$x\r\n*\r\n",
            "lists-c": header_data() + "a\r\n*\r\n" + header_data("C") + "c\r\n*\r\n ",
        },
        "mergelist": {
            "empty": "",
            "eof": "<<EOF>>",
            "three": "a\r\n*\r\nb\n* x\nc\r\n*\r\n",
            "missing": "a\r\n*\r\nnofile\r\n*\r\n",
            "empty-path": "\r\n*\r\n",
            "no-star": "a\r\nx\r\n",
            "no-end": "a",
            "no-separator": "a\r\n",
            "lists-c": "a\r\n*\r\nc\r\n*\r\n ",
        },
    }
    for target, files in seeds.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, text in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(text.encode("latin-1"))


if __name__ == "__main__":
    main()
