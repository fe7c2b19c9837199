#!/usr/bin/env python3
"""Writes the small seed corpus of the fuzz targets into DIR/<target>/."""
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


TOKEN = "\x8a\x8a"


def login(user="alice", password="secret"):
    return TOKEN + "IDPSWD" + pad(user, 15) + pad(password, 10)


def packet(token, number, data):
    body = data + "\x8d" * (1010 - len(data))
    return (TOKEN + token + "".join(chr((number >> s) & 0xFF) for s in (24, 16, 8, 0))
            + body + "\x8f\x8f")


# The download and framed-upload targets read operations, one byte each
# plus arguments: 0 next block, 1 next block misnumbered (bit), 2 go back,
# 3 last packet (two count bytes); the download target also has 4 broken
# block (byte), 5 last packet with any count (four bytes), 6 raw bytes
# (count, bytes), 7 another token; the upload's 4 and 5 are the same.
def ops(*codes):
    return "".join(chr(c) for c in codes)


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
        "recv": {
            # flags: the end (low four bits: 15 silence, 6 or 14 reset, else close),
            # 0x10 a previous file
            "whole": ops(0, 1, 0, 0, 0, 3, 0, 5),
            "over-a-file": ops(0x10, 2, 0, 0, 3, 3, 0xF1),
            "empty": ops(0, 3, 3, 0, 0),
            "one-block": ops(0, 4, 0, 3, 0, 0),
            "nodata": ops(0x10, 5, 0x0F),
            "refused": ops(0x10, 6, 0, 0, 0x07),
            "unasked-repeat": ops(0, 7, 0, 0, 1, 1, 3, 0, 9),
            "lost-and-found": ops(0, 8, 0, 0, 4, 0, 0, 3, 0, 1, 0x0A, 0, 0, 3, 0, 1),
            "repeat-asked": ops(0, 9, 0, 4, 0, 0x0A, 0, 0, 3, 0, 2),
            "silence": ops(15, 10, 0, 0),
            "reset": ops(6, 11, 0, 0, 3, 0, 1),
            "huge-count": ops(0, 12, 0, 5, 0, 0, 0x03, 0xF3, 3, 0, 7),
            "count-1010": ops(0, 13, 0, 5, 0, 0, 0x03, 0xF2),
            "garbage": ops(0, 14, 0, 6, 5) + "\x8a\x8aDA",
        },
        "server": {
            "raw-login": "\x00" + login(),
            "raw-upload": "\x00" + login() + TOKEN + "PUTXXX0102030405" + packet("LASTXX", 3, "abc"),
            "raw-bad-stamp": "\x01" + TOKEN + "PUTXXX01020304x5",
            "raw-get": "\x01" + TOKEN + "GETXXXORDERS",
            "raw-stray": "\x01" + packet("DATAXX", 1, "x" * 1010) + TOKEN + "RCVCPL",
            "raw-bad-login": "\x00" + login("alice", "wrong"),
            "raw-other": "\x01" + TOKEN + "NODATA",
            "whole": "\x02" + ops(0, 0, 3, 0, 7),
            "empty": "\x02" + ops(3, 0, 0),
            "unasked-repeat": "\x02" + ops(0, 0, 1, 1, 3, 0, 1),
            "lost-and-found": "\x02" + ops(0, 4, 0, 0, 3, 0, 1, 0x0E, 0, 0, 3, 0, 1),
            "huge-count": "\x02" + ops(0, 5, 0, 0, 0x03, 0xF2, 3, 0, 2),
        },
        "ini": {
            "plain": "\x00[main]\r\nPIA=127.0.0.1\r\nPLA=host.example\r\n",
            "blanks": "\x00 [ Main ] \n  pia =  10.0.0.1  \n",
            "comments": "\x00; note\n[main]\n;PIA=x\nPIA=y\n",
            "second-section": "\x05[other]\nPIA=a\n[main]\nTIA=b\n[main]\nTLA=c\n",
            "quoted": "\x06[main]\nPIA=\"quoted value\"\nPLA='x'\nTIA=\"\n",
            "bom": "\x00\xef\xbb\xbf[main]\r\nPIA=1.2.3.4",
            "long": "\x00[main]\nPIA=" + "a" * 80 + "\n",
            "no-close": "\x00[main\nPIA=x\n[main]\nPIA=y\n",
            "small-buffer": "\x02[main]\nPIA=abcdef\n",
            "tls": "\x00[main]\nPIA=h\n[tls:PIA]\nTLS=yes\nCAFile=ca.pem\nServerName=h.example\n"
                   "ClientCert=me.p12\nKeyPasswordFile=me.pass\n[TLS:10.0.0.1]\nTLS = On\n",
            "tls-long": "\x00[tls:PIA]\nTLS=1\nServerName=" + "n" * 300 + "\nCAFile=" + "c" * 5000
                        + "\n",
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
