#!/usr/bin/env python3
"""Holds the status texts of docs/api.md to the one message table of the
library (src/status/messages.h), both ways:

- every text of the table appears in the document as the table writes it,
  where a %s the document fills in is a value it names (a socket error's
  "[C%d]:%s", a template "QJXXXXXX", a number), and line breaks of the
  prose count as blanks;
- every [Snnnn] code the document names is a code of the table.

A new text left out of the docs, or a code the docs keep after the text
went, fails.

usage: check_messages.py MESSAGES_H API_MD
"""
import re
import sys


def table_texts(header):
    """(name, text) of each entry, the C string literals joined and
    unescaped as the reader sees them."""
    entries = re.findall(r'\{Msg::(k\w+),\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\}', header)
    out = []
    for name, literals in entries:
        text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
        text = text.replace('\\"', '"')
        out.append((name, text))
    return out


def pattern_of(text):
    """A pattern that the document's form of text matches: the literal parts
    as they are, each conversion standing for the conversion itself or a
    value in its place, blanks for any run of blanks or a line break."""
    parts = re.split(r"(%(?:lld|llu|ld|lu|d|u|s))", text)
    regex = ""
    for part in parts:
        if part in ("%s",):
            regex += r"(?:%s|[^`]*?)"
        elif part.startswith("%"):
            regex += r"(?:%(?:lld|llu|ld|lu|d|u)|-?\d+|[^`\s]+)"
        else:
            for chunk in re.split(r"(\s+)", part):
                if not chunk:
                    continue
                regex += r"\s+" if chunk.isspace() else re.escape(chunk)
    return re.compile(regex)


def main():
    header = open(sys.argv[1], encoding="utf-8").read()
    docs = open(sys.argv[2], encoding="utf-8").read()
    # A text the document quotes spans lines of prose: the quoted segments
    # are searched with their line breaks as blanks.
    flat = re.sub(r"\n[ \t]*", " ", docs)
    problems = []
    texts = table_texts(header)
    if len(texts) < 50:
        problems.append("read only %d texts from %s" % (len(texts), sys.argv[1]))
    for name, text in texts:
        if not pattern_of(text).search(flat):
            problems.append("%s: %r is not in %s" % (name, text, sys.argv[2]))
    table_codes = set(re.findall(r"\[S\d{4}\]", header))
    for code in sorted(set(re.findall(r"\[S\d{4}\]", docs)) - table_codes):
        problems.append("%s names %s, which no text of the table has" % (sys.argv[2], code))
    for p in problems:
        print("FAIL " + p)
    print("%d texts checked, %d problems" % (len(texts), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
