"""The code blocks of docs/api.md, found by the heading they stand under and
their fence's language, so that the tests run what the page prints."""
import re


def blocks(api_text):
    """[(heading, language, code)] in page order; heading is the last ###
    (or ##) heading above the block."""
    found = []
    heading = ""
    lines = api_text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"#{2,4} (.*)", line)
        if m:
            heading = m.group(1).strip()
        m = re.match(r"```(\w+)\s*$", line)
        if m:
            language = m.group(1)
            body = []
            i += 1
            while i < len(lines) and lines[i] != "```":
                body.append(lines[i])
                i += 1
            found.append((heading, language, "\n".join(body) + "\n"))
        i += 1
    return found


def block(api_text, heading, language, index=0):
    """The index-th block of language under heading; fails when it is not there."""
    matching = [code for h, lang, code in blocks(api_text) if h == heading and lang == language]
    if len(matching) <= index:
        raise SystemExit("docs/api.md has no %s block #%d under '%s'" % (language, index, heading))
    return matching[index]


def read_api(path):
    with open(path, encoding="utf-8") as f:
        return f.read()
