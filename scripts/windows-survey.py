#!/usr/bin/env python3
"""Which sources do not compile for Windows yet, and why.

usage: windows-survey.py BUILD_DIR [JOBS]

BUILD_DIR is a Windows build tree configured without unity batches
(scripts/build-windows.sh --survey makes one). Every source of the tree's
compile_commands.json outside the build folder is checked on its own
(-fsyntax-only, JOBS at a time), and each that fails is printed with its
POSIX headers and its first errors, grouped by folder. Exits 0: it reports.
"""
import json
import os
import re
import shlex
import subprocess
import sys
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor

POSIX_INCLUDE = re.compile(
    r'^\s*#\s*include\s*<((?:unistd|fcntl|signal|dirent|pwd|grp|poll|termios|spawn|dlfcn|netdb|link|elf'
    r'|sys/[a-z_]+|netinet/[a-z]+|arpa/inet|linux/[a-z_]+)\.h)>', re.M)
ERROR = re.compile(r'^(/[^:]+):(\d+):\d+: (?:fatal )?error: (.*)$', re.M)


def syntax_only(entry):
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-o":
            skip = True
            continue
        out.append(a)
    out.append("-fsyntax-only")
    r = subprocess.run(out, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], r.returncode, r.stderr


def main():
    build = os.path.abspath(sys.argv[1])
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    entries = [e for e in json.load(open(os.path.join(build, "compile_commands.json")))
               if e["file"].startswith(root + "/") and not e["file"].startswith(build)]
    with ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(syntax_only, entries))
    by_dir = defaultdict(list)
    for path, rc, err in results:
        if rc != 0:
            by_dir[os.path.dirname(os.path.relpath(path, root))].append((path, err))
    failing = sum(len(v) for v in by_dir.values())
    print(f"windows survey: {failing} of {len(results)} sources do not compile for Windows")
    for d in sorted(by_dir):
        print(f"{d}/ ({len(by_dir[d])})")
        for path, err in sorted(by_dir[d]):
            rel = os.path.relpath(path, root)
            headers = POSIX_INCLUDE.findall(open(path, encoding="utf-8", errors="replace").read())
            print(f"  {os.path.basename(rel)}" + (f"  includes {', '.join(headers)}" if headers else ""))
            seen = set()
            for f, line, msg in ERROR.findall(err):
                key = (f, msg)
                if key in seen:
                    continue
                seen.add(key)
                print(f"      {os.path.relpath(f, root)}:{line}: {msg}")
                if len(seen) >= 4:
                    break
    return 0


if __name__ == "__main__":
    sys.exit(main())
