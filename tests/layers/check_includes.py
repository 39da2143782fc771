#!/usr/bin/env python3
"""Holds src/ to the layers of src/layers.txt.

Every `#include "folder/..."` under src/ must name the including folder
itself, a folder of a lower layer, or a folder listed before it in its own
layer; anything else must stand in the table's exceptions. An exception that
no longer occurs fails too, so the list only shrinks as the code is turned
around. Prints each fault as `file:line: message` and exits 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def read_table(path):
    rank, layer_of, exceptions, faults = {}, {}, {}, []
    for number, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{path}:{number}"
        m = re.fullmatch(r"layer\s+([a-z_]+)\s*:\s*(.*)", line)
        if m:
            for folder in m.group(2).split():
                if folder in rank:
                    faults.append(f"{where}: {folder} stands in the table twice")
                rank[folder] = len(rank)
                layer_of[folder] = m.group(1)
            continue
        m = re.fullmatch(r"except\s+([a-z_]+)\s*->\s*([a-z_]+)\s*:\s*(.+)", line)
        if m:
            exceptions[(m.group(1), m.group(2))] = where
            continue
        faults.append(f"{where}: neither a layer nor an exception: {line}")
    return rank, layer_of, exceptions, faults


def check(src, table):
    rank, layer_of, exceptions, faults = read_table(table)
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for folder in folders:
        if folder not in rank:
            faults.append(f"{table}: the folder {folder}/ has no layer")
    seen = set()
    for folder in folders:
        for dirpath, _, names in os.walk(os.path.join(src, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".hpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) == folder or m.group(1) not in rank or folder not in rank:
                            continue
                        target = m.group(1)
                        if rank[target] < rank[folder]:
                            continue
                        if (folder, target) in exceptions:
                            seen.add((folder, target))
                            continue
                        how = "a higher layer" if layer_of[target] != layer_of[folder] else "a later folder of its layer"
                        faults.append(f"{os.path.relpath(path, os.path.dirname(src))}:{number}: {folder}/ includes "
                                      f"{target}/, {how} ({layer_of[target]}), and the table lists no exception")
    for pair, where in sorted(exceptions.items()):
        if pair not in seen:
            faults.append(f"{where}: the exception {pair[0]} -> {pair[1]} no longer occurs; remove it")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    src = os.path.join(root, "src")
    faults = check(src, os.path.join(src, "layers.txt"))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
