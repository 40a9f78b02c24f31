#!/usr/bin/env python3
"""Includes run downward: a source folder may include its own layer and the layers below it.

program > models > dense > model > core > (pack, kernels, prefill, vision, ngram) > platform > hostcuda
Prints each upward include and exits 1 when there is one.
"""
import os
import re
import sys

LEVELS = {
    "program": 7,
    "models": 6,
    "dense": 5,
    "model": 4,
    "core": 3,
    "pack": 2,
    "kernels": 2,
    "prefill": 2,
    "vision": 2,
    "ngram": 2,
    "platform": 1,
    "hostcuda": 0,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/')


def main(root):
    src = os.path.join(root, "src")
    upward = []
    for folder, _, files in os.walk(src):
        top = os.path.relpath(folder, src).split(os.sep)[0]
        if top not in LEVELS:
            continue
        for name in files:
            if not name.endswith((".h", ".cpp", ".cu", ".cc", ".inc", ".cuh")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) in LEVELS and LEVELS[m.group(1)] > LEVELS[top]:
                        upward.append(f"{os.path.relpath(path, root)}:{number}: {top} includes {m.group(1)}")
    for u in upward:
        print(u)
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")))
