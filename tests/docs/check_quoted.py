#!/usr/bin/env python3
"""Checks that a Markdown file quotes a source file verbatim: one of its
fenced code blocks must be exactly the file's text.

usage: check_quoted.py MARKDOWN SOURCE
"""
import sys


def fenced_blocks(text):
    blocks, current, fence = [], None, None
    for line in text.splitlines(keepends=True):
        stripped = line.strip()
        if current is None:
            if stripped.startswith("```"):
                current, fence = [], stripped[:3]
        elif stripped == fence:
            blocks.append("".join(current))
            current = None
        else:
            current.append(line)
    return blocks


def main():
    markdown, source = sys.argv[1], sys.argv[2]
    with open(markdown, encoding="utf-8", newline="") as f:
        blocks = fenced_blocks(f.read())
    with open(source, encoding="utf-8", newline="") as f:
        wanted = f.read()
    if wanted in blocks:
        print("%s quotes %s verbatim" % (markdown, source))
        return 0
    print("FAIL: no code block of %s is exactly %s; quote the file again" % (markdown, source))
    return 1


if __name__ == "__main__":
    sys.exit(main())
