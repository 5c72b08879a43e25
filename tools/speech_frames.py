#!/usr/bin/env python3
"""Generates the compact column-delta form of the speech frame table .

Reads the expanded 69 x 19 frame table from a Markdown file (rows written as
"| 0 | 490 | 60 | ... |") and prints the C++ initializer of
speechFrameDeltas for speech/tables.cpp: 19 x 69 signed bytes, column after column, each the
difference to the previous value with one running sum across all columns starting at 0, the
running sums being the values divided by the column scales 10, 10, 20, 10, 20, 10, 10, 1 x 12.

Not needed at build time: its output is kept in speech/tables.cpp.
Usage: tools/speech_frames.py FRAMES.md > deltas.inc
"""
import re
import sys

SCALES = [10, 10, 20, 10, 20, 10, 10] + [1] * 12
ROWS, COLUMNS = 69, 19


def read_table(path):
    text = open(path, encoding="utf-8").read()
    start = text.index("The expanded values are:")
    rows = {}
    for line in text[start:].splitlines()[1:]:
        m = re.match(r"^\|\s*(\d+)\s*\|(.*)\|\s*$", line)
        if not m:
            if rows:
                break
            continue
        values = [int(v) for v in m.group(2).split("|")]
        if len(values) != COLUMNS:
            sys.exit(f"row {m.group(1)}: {len(values)} values, {COLUMNS} expected")
        rows[int(m.group(1))] = values
    if sorted(rows) != list(range(ROWS)):
        sys.exit(f"found rows {sorted(rows)}, expected 0..{ROWS - 1}")
    return [rows[r] for r in range(ROWS)]


def compact(table):
    deltas, previous = [], 0
    for c in range(COLUMNS):
        for r in range(ROWS):
            value = table[r][c]
            if value % SCALES[c]:
                sys.exit(f"row {r} column {c}: {value} is not a multiple of {SCALES[c]}")
            unit = value // SCALES[c]
            d = unit - previous
            if not -128 <= d <= 127:
                sys.exit(f"row {r} column {c}: delta {d} does not fit a signed byte")
            deltas.append(d)
            previous = unit
    return deltas


def expand(deltas):
    table = [[0] * COLUMNS for _ in range(ROWS)]
    running = 0
    for i, d in enumerate(deltas):
        c, r = divmod(i, ROWS)
        running += d
        table[r][c] = running * SCALES[c]
    return table


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: speech_frames.py FRAMES.md > deltas.inc")
    path = sys.argv[1]
    table = read_table(path)
    deltas = compact(table)
    assert expand(deltas) == table
    names = ["f1", "bw1", "f2", "bw2", "f3", "bw3", "lowFreq", "voiceLevel", "breathLevel",
             "fricationLevel", "bypassLevel", "level1", "level2", "level3", "level4", "lowLevel",
             "highLevel", "duration", "weight"]
    for c in range(COLUMNS):
        column = deltas[c * ROWS:(c + 1) * ROWS]
        print(f"    // column {c}: {names[c]} (scale {SCALES[c]})")
        for i in range(0, ROWS, 23):
            print("    " + ", ".join(str(v) for v in column[i:i + 23]) + ",")


if __name__ == "__main__":
    main()
