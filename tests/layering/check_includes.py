#!/usr/bin/env python3
"""Includes run downward: a source folder may include its own layer and the layers below it.

program > models > dense > model > core > (pack, kernels, prefill, vision, ngram) > platform > hostcuda

Only the platform layer calls the operating system: no folder above it includes a POSIX or
Windows header (the CUDA stand-in, below it, is a platform of its own).
Prints each upward include and each operating-system include, and exits 1 when there is one.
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
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')
# Operating-system headers: POSIX and Linux, and Windows.
OS_HEADERS = {
    "unistd.h", "fcntl.h", "pthread.h", "dlfcn.h", "link.h", "sched.h", "poll.h", "dirent.h",
    "execinfo.h", "ucontext.h", "malloc.h", "termios.h", "spawn.h", "netdb.h", "semaphore.h",
    "windows.h", "winbase.h", "winnt.h", "winreg.h", "io.h", "psapi.h", "dbghelp.h",
    "processthreadsapi.h", "memoryapi.h", "synchapi.h", "fileapi.h", "handleapi.h", "dxgi.h",
    "dxgi1_4.h", "dxgi1_6.h",
}
OS_FOLDERS = ("sys/", "linux/", "asm/", "arpa/", "netinet/", "net/")
OWN_OS_LAYERS = {"platform", "hostcuda"}


def is_os_header(name):
    return name.lower() in OS_HEADERS or name.startswith(OS_FOLDERS)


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
                    s = SYSTEM_INCLUDE.match(line)
                    if s and top not in OWN_OS_LAYERS and is_os_header(s.group(1)):
                        upward.append(f"{os.path.relpath(path, root)}:{number}: {top} includes the "
                                      f"operating-system header <{s.group(1)}>")
    for u in upward:
        print(u)
    return 1 if upward else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")))
