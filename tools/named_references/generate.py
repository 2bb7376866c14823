#!/usr/bin/env python3
"""Writes src/chat/named_references.cc from list.txt beside this script.

    python3 tools/named_references/generate.py
    python3 tools/named_references/generate.py --from-python   # list.txt first

The table comes out sorted by name in byte order, as the reader's binary
search needs; a name listed twice, a malformed line or a code point out of
range stops the script. With --from-python, list.txt is first written anew
from the whole table Python's standard library carries (html.entities.html5,
the table of the HTML standard that browsers resolve).
"""
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE.parent.parent / "src" / "chat" / "named_references.cc"


def read_list():
    entries = {}
    for number, line in enumerate((HERE / "list.txt").read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        points, *names = line.split()
        values = [int(p, 16) for p in points.split("+")]
        if not names or len(values) > 2 or any(v <= 0 or v > 0x10FFFF for v in values):
            sys.exit(f"list.txt line {number}: {line!r}")
        for name in names:
            legacy = name.endswith("*")
            name = name.rstrip("*")
            if not name.isascii() or not name.isalnum() or name in entries:
                sys.exit(f"list.txt line {number}: bad or repeated name {name!r}")
            entries[name] = (values[0], values[1] if len(values) > 1 else 0, legacy)
    return entries


HEADER = """\
# Named character references a browser resolves in page text, one code
# point a line followed by every name that stands for it. "*" after a name:
# browsers also resolve it without the closing ";" (the legacy names). Two
# code points joined by "+" are one reference that stands for both.
#
# The whole table of the HTML standard, written by generate.py --from-python
# from Python's html.entities.html5.
"""


def write_list_from_python():
    import html.entities

    table = html.entities.html5
    by_points = {}
    for key, text in table.items():
        if not key.endswith(";"):
            continue  # a legacy form: marked on its name below
        name = key[:-1]
        points = "+".join(f"{ord(c):04X}" for c in text)
        by_points.setdefault(points, []).append(name + ("*" if name in table else ""))
    lines = [HEADER]
    for points in sorted(by_points, key=lambda p: [int(x, 16) for x in p.split("+")]):
        names = sorted(by_points[points], key=lambda n: n.encode())
        lines.append(points + " " + " ".join(names) + "\n")
    (HERE / "list.txt").write_text("".join(lines))


def main():
    if "--from-python" in sys.argv[1:]:
        write_list_from_python()
    entries = read_list()
    rows = []
    for name in sorted(entries, key=lambda n: n.encode()):
        first, second, legacy = entries[name]
        rows.append(f'    {{"{name}", 0x{first:X}, 0x{second:X}, {"true" if legacy else "false"}}},')
    longest = max(len(n) for n in entries)
    OUT.write_text(
        "// Written by tools/named_references/generate.py from list.txt there;\n"
        "// edit the list and run the script rather than editing this file.\n"
        '#include "chat/named_references.h"\n\n'
        "#include <cstddef>\n\n"
        "namespace parlix {\n\n"
        f"const size_t kLongestReferenceName = {longest};\n\n"
        f"const NamedReference kNamedReferences[{len(rows)}] = {{\n"
        + "\n".join(rows)
        + "\n};\n\n"
        "const size_t kNamedReferenceCount = sizeof kNamedReferences / sizeof kNamedReferences[0];\n\n"
        "}  // namespace parlix\n"
    )
    print(f"{len(rows)} names, {sum(1 for e in entries.values() if e[2])} also without ';'")


if __name__ == "__main__":
    main()
