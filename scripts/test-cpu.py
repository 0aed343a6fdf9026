#!/usr/bin/env python3
"""Runs the tests of a build folder as ctest would and records the CPU time
(user and system) of each test entry with everything it started, for the
test budget: the wall time ctest reports says little on a shared machine.

    test-cpu.py BUILD_DIR [-j N] [-R REGEX] [-E REGEX] [-L LABEL] [-o OUT.tsv]

The test list, commands, environments and working folders are ctest's own
(`ctest --show-only=json-v1`, with VT_TEST_BATCHES=1 as scripts/test.sh
runs them). Fixture set-ups run first, one at a time; RUN_SERIAL tests run
alone. Each test runs under a small keeper that adopts whatever the test
leaves behind (a child subreaper), so a server the test started and did not
wait for is counted too; what is still running 10 s after the test itself
ended is killed, and the test is marked "left processes".

Prints the tests by CPU time, the largest first, and the totals; writes one
line per test to OUT.tsv (name, wall, user, system, exit code).
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_TIMEOUT = 300
LINGER = 10.0

# The keeper: run in a process of its own for each test. It becomes a child
# subreaper, starts the test, waits for it and then for everything the test
# left (orphans are re-parented to it), and writes its children's rusage.
KEEPER = r"""
import ctypes, os, signal, sys, time, resource, json
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(36, 1, 0, 0, 0)
out, timeout, linger = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
argv = sys.argv[4:]
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    try:
        os.execvp(argv[0], argv)
    except OSError as e:
        sys.stderr.write(f"cannot start {argv[0]}: {e}\n")
        os._exit(127)
start = time.monotonic()
code = None
timed_out = False
left = False
def reap(block):
    global code
    try:
        p, status = os.waitpid(-1, 0 if block else os.WNOHANG)
    except ChildProcessError:
        return False
    if p == pid:
        code = os.waitstatus_to_exitcode(status)
    return p != 0
while code is None:
    if not reap(False):
        if time.monotonic() - start > timeout:
            timed_out = True
            try: os.killpg(pid, signal.SIGKILL)
            except OSError: pass
            reap(True)
            continue
        time.sleep(0.05)
wall = time.monotonic() - start
deadline = time.monotonic() + linger
while True:
    try:
        p, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if p == 0:
        if time.monotonic() > deadline:
            left = True
            for d in os.listdir("/proc"):
                if d.isdigit():
                    try:
                        with open(f"/proc/{d}/stat") as f:
                            ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                        if ppid == os.getpid():
                            os.kill(int(d), signal.SIGKILL)
                    except (OSError, ValueError, IndexError):
                        pass
            deadline = float("inf")
        time.sleep(0.05)
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(out, "w") as f:
    json.dump({"code": code, "wall": wall, "user": ru.ru_utime, "sys": ru.ru_stime,
               "timed_out": timed_out, "left": left}, f)
"""


def load_tests(build, args):
    cmd = ["ctest", "--test-dir", build, "--show-only=json-v1"]
    for flag in ("R", "E", "L"):
        v = getattr(args, flag)
        if v:
            cmd += [f"-{flag}", v]
    # ctest fails the listing when a program it asks for its cases cannot
    # answer (one not built yet); the others are listed all the same.
    listing = subprocess.run(cmd, capture_output=True, text=True)
    if not listing.stdout.startswith("{"):
        sys.exit(f"ctest listed no tests:\n{listing.stderr}")
    if listing.returncode != 0:
        print(f"ctest: {listing.stderr.strip().splitlines()[-1:] or listing.returncode}", file=sys.stderr)
    doc = json.loads(listing.stdout)
    tests = []
    for t in doc.get("tests", []):
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if "command" not in t:
            continue
        tests.append({
            "name": t["name"],
            "command": t["command"],
            "env": props.get("ENVIRONMENT", []),
            "cwd": props.get("WORKING_DIRECTORY", build),
            "timeout": float(props.get("TIMEOUT", DEFAULT_TIMEOUT) or DEFAULT_TIMEOUT),
            "setup": bool(props.get("FIXTURES_SETUP")),
            "serial": bool(props.get("RUN_SERIAL")),
            "skip_code": props.get("SKIP_RETURN_CODE"),
        })
    return tests


def run_one(t, base_env, log_dir):
    env = dict(base_env)
    for kv in t["env"]:
        k, _, v = kv.partition("=")
        env[k] = v
    fd, out = tempfile.mkstemp(dir=log_dir, suffix=".json")
    os.close(fd)
    log = os.path.join(log_dir, re.sub(r"[^\w.-]+", "_", t["name"])[:150] + ".log")
    with open(log, "wb") as lf:
        subprocess.run([sys.executable, "-c", KEEPER, out, str(t["timeout"]), str(LINGER)] + t["command"],
                       cwd=t["cwd"], env=env, stdout=lf, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        with open(out) as f:
            r = json.load(f)
    except (OSError, ValueError):
        r = {"code": None, "wall": 0.0, "user": 0.0, "sys": 0.0, "timed_out": False, "left": False}
    os.unlink(out)
    r["name"] = t["name"]
    r["log"] = log
    if t["skip_code"] is not None and r["code"] == int(t["skip_code"]):
        r["skipped"] = True
    return r


def fmt(r):
    status = "ok"
    if r.get("timed_out"):
        status = "TIMEOUT"
    elif r.get("skipped"):
        status = "skipped"
    elif r["code"] != 0:
        status = f"FAILED({r['code']})"
    if r.get("left"):
        status += ",left processes"
    cpu = r["user"] + r["sys"]
    return f"{cpu:8.1f} {r['user']:8.1f} {r['sys']:7.1f} {r['wall']:7.1f}  {status:<10} {r['name']}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("-j", type=int, default=2)
    ap.add_argument("-R")
    ap.add_argument("-E")
    ap.add_argument("-L")
    ap.add_argument("-o", default=None)
    ap.add_argument("--top", type=int, default=40)
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    base_env = dict(os.environ)
    base_env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0:strict_string_checks=1")
    base_env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    base_env["VT_TEST_BATCHES"] = "1"
    os.environ["VT_TEST_BATCHES"] = "1"
    tests = load_tests(build, args)
    log_dir = tempfile.mkdtemp(prefix="test-cpu-", dir=build)
    print(f"{len(tests)} tests; logs in {log_dir}", file=sys.stderr)

    results = []
    lock = threading.Lock()

    def done(r):
        with lock:
            results.append(r)
            print(fmt(r), file=sys.stderr, flush=True)

    started = time.monotonic()
    for t in [t for t in tests if t["setup"]]:
        done(run_one(t, base_env, log_dir))
    rest = [t for t in tests if not t["setup"]]
    parallel = [t for t in rest if not t["serial"]]
    serial = [t for t in rest if t["serial"]]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        for f in concurrent.futures.as_completed([pool.submit(run_one, t, base_env, log_dir) for t in parallel]):
            done(f.result())
    for t in serial:
        done(run_one(t, base_env, log_dir))
    wall = time.monotonic() - started

    results.sort(key=lambda r: r["user"] + r["sys"], reverse=True)
    print(f"{'CPU s':>8} {'user':>8} {'sys':>7} {'wall':>7}  status     test")
    for r in results[: args.top]:
        print(fmt(r))
    user = sum(r["user"] for r in results)
    sys_ = sum(r["sys"] for r in results)
    failed = [r for r in results if r["code"] != 0 and not r.get("skipped")]
    print(f"total: {len(results)} tests, CPU {user + sys_:.0f} s (user {user:.0f}, system {sys_:.0f}), "
          f"wall {wall:.0f} s at -j {args.j}; {len(failed)} failed")
    for r in failed:
        print(f"  failed: {r['name']} (log {r['log']})")
    if args.o:
        with open(args.o, "w") as f:
            for r in results:
                f.write(f"{r['name']}\t{r['wall']:.2f}\t{r['user']:.2f}\t{r['sys']:.2f}\t{r['code']}\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
