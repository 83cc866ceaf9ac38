#!/usr/bin/env python3
"""Gathers the ROW lines of bench logs into one table.

A bench script prints, among its own text, one line per figure:
    ROW<TAB>figure<TAB>ours<TAB>reference<TAB>ratio<TAB>target<TAB>held
(held is yes or no). This prints them as one Markdown table, in the order the logs are given and
the rows appear, and says which logs gave no row (a script that failed or was left out).

Usage: bench/table.py LOG...   (or the logs on standard input, one stream)
"""

import sys

COLUMNS = ("figure", "ours", "reference", "ratio", "target", "held")


def rows_of(lines):
    for line in lines:
        line = line.rstrip("\n")
        if not line.startswith("ROW\t"):
            continue
        # A '|' in a cell would end it in Markdown.
        cells = [c.replace("|", "\\|") for c in line.split("\t")[1:]]
        if len(cells) != len(COLUMNS):
            yield None, line
            continue
        yield cells, line


def main(paths):
    sources = [(p, open(p, encoding="utf-8", errors="replace")) for p in paths] if paths else [("-", sys.stdin)]
    table, silent, malformed = [], [], []
    for name, stream in sources:
        found = 0
        for cells, line in rows_of(stream):
            if cells is None:
                malformed.append(f"{name}: {line!r}")
                continue
            table.append(cells)
            found += 1
        if found == 0:
            silent.append(name)
    widths = [max(len(c), *(len(r[i]) for r in table)) if table else len(c) for i, c in enumerate(COLUMNS)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(COLUMNS))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in table:
        print(line(r))
    held = sum(1 for r in table if r[5] == "yes")
    print(f"\n{held} of {len(table)} held")
    for name in silent:
        print(f"no figures from {name}")
    for m in malformed:
        print(f"malformed row in {m}")
    # A log without rows is named above, not an error: a script may print free text only.
    return 0 if table and not malformed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
