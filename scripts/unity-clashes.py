#!/usr/bin/env python3
"""Lists the sources whose file-local names clash with another source of
the same unity batch (a build with VT_UNITY=ON compiles the sources of a
target a few at a time as one file, see cmake/vt.cmake).

    unity-clashes.py BUILD_DIR

Reads the batches CMake wrote (BUILD_DIR/**/Unity/unity_*_cxx.cxx) and, in
each, the names that a source declares for itself: what its anonymous
namespaces declare at their top level, its `static` functions and
variables, and the macros it defines. A name declared by two sources of one
batch is a clash (a redefinition, or worse an overload that silently
changes which function a call reaches); the later source is printed, as
its path below the source tree, to go into VT_UNITY_SKIP. The scan is a
first sieve, not a parser: the build itself has the last word.
"""
import os
import re
import sys

DECL_PATTERNS = [
    # struct/class/enum/union Name
    re.compile(r"^(?:struct|class|enum(?:\s+class)?|union)\s+(\w+)\b(?!\s*;)"),
    # [static] [inline] [constexpr|const] type... kName / Name = / Name[ / Name{ / Name(
    re.compile(r"^(?:static\s+|inline\s+|constexpr\s+|const\s+|thread_local\s+)*"
               r"[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:\(|=|\[|\{|;)"),
    re.compile(r"^template\s*<.*>\s*[\w:<>,\s\*&]+?[\s\*&](\w+)\s*\("),
]
NOT_NAMES = {"if", "for", "while", "switch", "return", "operator", "main", "sizeof", "decltype"}
# Aliases may be declared again alike (a different one fails the build).
ALIAS = re.compile(r"^(?:using\s+\w+\s*=|namespace\s+\w+\s*=)")


def local_names(path):
    """Names declared file-locally in the source at `path`."""
    try:
        lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
    except OSError:
        return set()
    names = set()
    depth_anon = []  # brace depths at which an anonymous namespace opened
    depth = 0
    for line in lines:
        stripped = line.strip()
        m = re.match(r"#\s*define\s+(\w+)", stripped)
        if m:
            names.add("macro " + m.group(1))
        top_of_anon = depth_anon and depth == depth_anon[-1] + 1
        at_file_scope = not line.startswith((" ", "\t"))
        if (top_of_anon and at_file_scope) or (at_file_scope and stripped.startswith("static ")):
            for pat in [] if ALIAS.match(stripped) else DECL_PATTERNS:
                m = pat.match(stripped)
                if m and m.group(1) not in NOT_NAMES:
                    names.add(m.group(1))
                    break
        if re.match(r"^namespace\s*\{", stripped):
            depth_anon.append(depth)
        code = re.sub(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'|//.*$', "", line)
        depth += code.count("{") - code.count("}")
        while depth_anon and depth <= depth_anon[-1]:
            depth_anon.pop()
    return names


def batches(build_dir):
    for dirpath, _, filenames in os.walk(build_dir):
        if os.path.basename(dirpath) != "Unity":
            continue
        for name in sorted(filenames):
            if re.match(r"unity_\d+_cxx\.cxx$", name):
                text = open(os.path.join(dirpath, name), encoding="utf-8").read()
                yield os.path.join(dirpath, name), re.findall(r'#include "([^"]+)"', text)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    clashing = set()
    for batch, sources in batches(argv[1]):
        seen = {}
        for src in sources:
            for n in sorted(local_names(src)):
                if n in seen and seen[n] != src:
                    rel = os.path.relpath(src, root)
                    print(f"{rel}: '{n}' also in {os.path.relpath(seen[n], root)}", file=sys.stderr)
                    clashing.add(rel)
                else:
                    seen.setdefault(n, src)
    for rel in sorted(clashing):
        print(rel)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
