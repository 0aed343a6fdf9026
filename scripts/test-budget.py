#!/usr/bin/env python3
"""Prints the budget of a CI run: each step's wall and CPU time, the run's
own wall time, the ten slowest tests from ctest's JUnit report, and last the
count of passed, failed and skipped tests on a line of its own.

    test-budget.py [--run-wall SECONDS] JUNIT_XML SOURCE_ROOT STEPS_FILE

STEPS_FILE has a line per step: NAME WALL CPU EXIT_CODE (seconds), as
scripts/test.sh writes them. Steps that ran beside others are marked so: the
run's wall time is then less than the sum of its steps'.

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


# The steps of scripts/test.sh in the order shown, with what each is and
# whether it runs beside the build and the tests.
STEPS = [
    ("install", "install: the build's packages", False),
    ("install-tests", "install: the tests' packages", True),
    ("npm", "install: npm programs of the tests", True),
    ("build", "sanitizer build (and the benchmarks' compile check)", False),
    ("tests", "tests", False),
    ("windows-build", "Windows build (nice 19)", True),
    ("wine", "Windows tests under wine", False),
    ("release", "GCC: the programs' Release build, unoptimised (nice 19)", True),
]


def read_steps(path):
    steps = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 4:
                    steps[parts[0]] = (float(parts[1]), float(parts[2]), int(parts[3]))
    except OSError:
        pass
    return steps


def print_steps(steps, run_wall):
    print("== test budget ==")
    known = [name for name, _, _ in STEPS]
    rows = [(name, label, beside) for name, label, beside in STEPS if name in steps]
    rows += [(name, name, False) for name in steps if name not in known]
    cpu_total = 0.0
    for name, label, beside in rows:
        wall, cpu, rc = steps[name]
        cpu_total += cpu
        note = " beside" if beside else ""
        failed = f"  FAILED ({rc})" if rc else ""
        print(f"  {label:<36} wall {fmt_time(wall):>14}   CPU {fmt_time(cpu):>14}{note}{failed}")
    if run_wall is None:
        run_wall = sum(steps[name][0] for name, _, beside in rows if not beside)
    print(f"  {'the whole run':<36} wall {fmt_time(run_wall):>14}   CPU {fmt_time(cpu_total):>14}")
    if any(beside for _, _, beside in rows):
        print("  (\"beside\": ran beside the build and the tests; its wall time overlaps theirs)")


def main(argv):
    run_wall = None
    if len(argv) > 2 and argv[1] == "--run-wall":
        run_wall = float(argv[2])
        argv = argv[:1] + argv[3:]
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    junit, root, steps_file = argv[1], argv[2], argv[3]
    print_steps(read_steps(steps_file), run_wall)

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
