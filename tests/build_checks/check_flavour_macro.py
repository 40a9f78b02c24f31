#!/usr/bin/env python3
"""The flavour macros reach every source that names them.

The build defines TREVIK_FLAVOUR_HOST or TREVIK_FLAVOUR_CUDA only for device sources, tests and the
C++ sources whose own text names one, so that the other sources compile alike in both flavours.
A source that tested the macro without getting it would silently build the other flavour's
branch. Checks, over a build's compile_commands.json:
- every compiled source that names a flavour macro is compiled with one;
- no header outside tests/ names one (a header's users could not be found from its text);
- a header under tests/ that names one is compiled with it wherever a source includes it.
Prints each fault and exits 1 when there is one.
"""
import json
import os
import re
import sys

NAMED = re.compile(r"TREVIK_FLAVOUR_(HOST|CUDA)")
DEFINED = re.compile(r"(^|\s)-DTREVIK_FLAVOUR_(HOST|CUDA)=1(\s|$)")
HEADER = (".h", ".cuh", ".hpp", ".inc")
SOURCE = (".cpp", ".c", ".cu")
FOLDERS = ("src", "include", "tools", "bench", "tests")


def names_macro(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return NAMED.search(f.read()) is not None


def main(root, commands_path):
    with open(commands_path) as f:
        commands = json.load(f)
    defined = {}
    for entry in commands:
        command = entry.get("command") or " ".join(entry.get("arguments", []))
        path = os.path.realpath(entry["file"])
        defined[path] = defined.get(path, True) and DEFINED.search(command) is not None
    faults = []
    headers = []
    for folder in FOLDERS:
        for here, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                path = os.path.realpath(os.path.join(here, name))
                if not name.endswith(HEADER + SOURCE) or not names_macro(path):
                    continue
                rel = os.path.relpath(path, root)
                if name.endswith(HEADER):
                    if not rel.startswith("tests" + os.sep):
                        faults.append(f"{rel}: a header outside tests/ names a flavour macro")
                    else:
                        headers.append((path, name))
                elif path in defined and not defined[path]:
                    faults.append(f"{rel}: names a flavour macro but is compiled without one")
    for header, name in headers:
        include = re.compile(r'^\s*#\s*include\s+"([^"]*/)?' + re.escape(name) + '"', re.M)
        for path, ok in defined.items():
            if ok or not path.endswith(SOURCE) or not os.path.exists(path):
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                if include.search(f.read()):
                    faults.append(f"{os.path.relpath(path, root)}: includes "
                                  f"{os.path.relpath(header, root)}, which names a flavour "
                                  "macro, but is compiled without one")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
