#!/usr/bin/env python3
"""Prints the budget of a test run: the build and test times (wall and CPU)
and the ten slowest tests, from ctest's JUnit report, and last the
count of passed, failed and skipped tests on a line of its own.

    test-budget.py JUNIT_XML SOURCE_ROOT [STEP WALL CPU]...

A test that took longer than a minute must say why at the test itself: a
comment line "// Long: <why>" (C++) or "# Long: <why>" (CMake) right above
the TEST line or the add_test, continued on the comment lines that follow
it. The reason is shown beside the test; a long test without one is named.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

LONG = 60.0
SHOWN = 10

TEST_LINE = re.compile(r"^\s*(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)")
ADD_TEST_LINE = re.compile(r"^\s*add_test\(\s*NAME\s+([\w.-]+)")
LONG_START = re.compile(r"^\s*(?://|#)\s*Long:\s*(.*)$")
COMMENT = re.compile(r"^\s*(?://|#)\s?(.*)$")


def reasons_in(path):
    """(key, reason) for every test in `path` marked as long: key is
    Suite.Name for a GoogleTest case, the test name for an add_test."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return
    reason = None
    for line in lines:
        m = LONG_START.match(line)
        if m:
            reason = m.group(1).strip()
            continue
        if reason is not None:
            c = COMMENT.match(line)
            if c:
                reason += " " + c.group(1).strip()
                continue
            t = TEST_LINE.match(line)
            a = ADD_TEST_LINE.match(line)
            if t:
                yield f"{t.group(1)}.{t.group(2)}", reason.strip()
            elif a:
                yield a.group(1), reason.strip()
            reason = None


def all_reasons(root):
    found = {}
    for top in ("src", "tests", "apps"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if d not in ("testdata", "node_modules")]
            for name in filenames:
                if name.endswith(".cpp") or name == "CMakeLists.txt":
                    for key, why in reasons_in(os.path.join(dirpath, name)):
                        found[key] = why
    return found


BATCH = re.compile(r"\.batch\d+of\d+$")


def reason_for(test, reasons):
    if test in reasons:
        return reasons[test]
    if BATCH.search(test):
        return "a batch of about twenty cases of one program (VT_TEST_BATCHES), not a single test"
    # A parameterised case is listed as Prefix/Suite.Name/param.
    for key, why in reasons.items():
        if "." in key and re.search(r"(^|/)" + re.escape(key) + r"(/|$|\s)", test):
            return why
    return None


def read_junit(path):
    tests = []
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        try:
            seconds = float(case.get("time", "0"))
        except ValueError:
            seconds = 0.0
        status = case.get("status", "run")
        if case.find("failure") is not None:
            status = "FAILED"
        elif case.find("skipped") is not None or status == "notrun":
            status = "skipped"
        else:
            status = ""
        tests.append((seconds, case.get("name", "?"), status))
    return tests


def fmt_time(seconds):
    seconds = float(seconds)
    if seconds >= 60:
        return f"{int(seconds // 60)} min {seconds % 60:04.1f} s"
    return f"{seconds:.1f} s"


def main(argv):
    if len(argv) < 3 or (len(argv) - 3) % 3:
        print(__doc__, file=sys.stderr)
        return 2
    junit, root = argv[1], argv[2]
    steps = [argv[i:i + 3] for i in range(3, len(argv), 3)]

    print("== test budget ==")
    wall_total = cpu_total = 0.0
    for name, wall, cpu in steps:
        wall_total += float(wall)
        cpu_total += float(cpu)
        print(f"  {name:<10} wall {fmt_time(wall):>14}   CPU {fmt_time(cpu):>14}")
    if steps:
        print(f"  {'all':<10} wall {fmt_time(wall_total):>14}   CPU {fmt_time(cpu_total):>14}")

    try:
        tests = read_junit(junit)
    except (OSError, ET.ParseError) as e:
        print(f"  no test report at {junit}: {e}")
        return 0
    tests.sort(key=lambda t: t[0], reverse=True)
    summed = sum(t[0] for t in tests)
    print(f"  {len(tests)} tests, their times adding up to {fmt_time(summed)}; the {SHOWN} slowest:")
    reasons = all_reasons(root)
    unexplained = []
    for seconds, name, status in tests[:SHOWN]:
        mark = f" [{status}]" if status else ""
        print(f"  {seconds:8.1f} s  {name}{mark}")
        if seconds > LONG:
            why = reason_for(name, reasons)
            if why:
                print(f"             why so long: {why}")
            else:
                unexplained.append(name)
    unexplained += [n for s, n, _ in tests[SHOWN:] if s > LONG and reason_for(n, reasons) is None]
    for name in unexplained:
        print(f"  over {LONG:.0f} s without a reason at the test (a \"Long:\" comment above it): {name}")
    failed = sum(1 for t in tests if t[2] == "FAILED")
    skipped = sum(1 for t in tests if t[2] == "skipped")
    print(f"ctest: {len(tests) - failed - skipped} passed, {failed} failed, {skipped} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
