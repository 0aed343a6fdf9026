#!/usr/bin/env python3
"""One whole turn of `vantrel run --once` against the fake gateway, with a
Runtime of the user's own through the generic adapter: under wine the
program tests/wine/generic_runtime.cpp (RUNTIME_EXE), on Linux a shell
script. The Runtime writes a file into the workspace and answers; the task
must end done, with the answer as its summary and the new file in its
changes. Used by scripts/test-windows.sh for vantrel.exe under wine; runs
the same against the Linux program.

Under wine a batch file as the Runtime is tried as well: cmd.exe would
re-read the prompt on its command line (line feeds, quotes, "&"), so the
run must stop before it starts, hand the task back and leave the workspace
alone.

  whole_turn.py [--wine WINE --runtime-exe RUNTIME_EXE] --gateway FAKE_GATEWAY VANTREL

FAKE_GATEWAY is the Linux fake-gateway program (it runs beside wine, on
loopback). Exits 0 when the turn went as expected.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

from wine_scratch import native, check, run_in_scratch

WS = "ws-wine-turn-0123456789"
TOKEN = "tok-wine-turn"
ADMIN = "wine-admin"
DEVICE = "cli-wine"
ANSWER = "NOTES.md 写好了"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def admin(port, method, path, body=None):
    data = json.dumps(body).encode("utf-8") if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"X-Fake-Admin": ADMIN, "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read().decode("utf-8") or "{}")


def wait_for_gateway(port, proc):
    for _ in range(120):
        if proc.poll() is not None:
            raise AssertionError(f"fake-gateway ended at start (exit {proc.returncode})")
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/api/healthz", timeout=2).read()
            return
        except OSError:
            time.sleep(0.5)
    raise AssertionError(f"fake-gateway did not answer on port {port}")


def start_gateway(gateway, work, ws, token):
    """The fake gateway on a free loopback port with the workspace ws:token,
    its output in work/gateway.log; (process, port) once it answers."""
    port = free_port()
    with open(os.path.join(work, "gateway.log"), "wb") as glog:
        gw = subprocess.Popen([gateway, "--port", str(port), "--admin-token", ADMIN, "--workspace", f"{ws}:{token}"],
                              stdout=glog, stderr=subprocess.STDOUT)
    try:
        wait_for_gateway(port, gw)
    except AssertionError:
        gw.terminate()
        raise
    return gw, port


def write_runtime(work, wine):
    """The Runtime as a script: writes NOTES.md in its working folder (the
    workspace) and prints its answer."""
    if wine:
        path = os.path.join(work, "agent.bat")
        with open(path, "w", encoding="utf-8", newline="\r\n") as f:
            f.write("@echo off\nchcp 65001 >nul\n")
            f.write("echo 安装步骤> NOTES.md\n")
            f.write(f"echo {ANSWER}\n")
    else:
        path = os.path.join(work, "agent.sh")
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n")
            f.write("echo 安装步骤 > NOTES.md\n")
            f.write(f"echo '{ANSWER}'\n")
        os.chmod(path, 0o755)
    return path


def run_once(args, work, port, runtime, name):
    """`vantrel run --once` in the workspace with `runtime`; its exit code."""
    env = dict(os.environ)
    env.update({
        "HOME": native(work, args.wine), "USERPROFILE": native(work, args.wine),
        "MARROWBAY_CONFIG_DIR": native(os.path.join(work, "state"), args.wine),
        "MARROWBAY_API": f"http://127.0.0.1:{port}", "MARROWBAY_WS": WS, "MARROWBAY_TOKEN": TOKEN,
        "MARROWBAY_DEVICE": DEVICE, "MARROWBAY_PATH": native(os.path.join(work, "proj"), args.wine),
        "MARROWBAY_OS_BOUNDARY": "off", "MARROWBAY_TOOL_CHANNEL_PROBE": "off",
    })
    argv = ([args.wine] if args.wine else []) + [args.vantrel, "run", "--once", "--runtime",
                                                 native(runtime, args.wine), "--runtime-kind", "generic"]
    with open(os.path.join(work, name + ".out"), "wb") as out, open(os.path.join(work, name + ".err"), "wb") as err:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                              timeout=600).returncode


def batch_refused(args, work, port):
    """A batch file as the Runtime: the run stops before cmd.exe sees the
    prompt, and the task goes back to the queue."""
    task = admin(port, "POST", f"/__fake/workspaces/{WS}/tasks", {"text": "新建 NOTES.md 记录安装步骤"})
    code = run_once(args, work, port, write_runtime(work, args.wine), "batch")
    check("whole_turn", "a batch file Runtime: vantrel run --once ends well", code == 0, {"exit": code})
    record = admin(port, "GET", f"/__fake/workspaces/{WS}/tasks/{task.get('id', '')}")
    check("whole_turn", "a batch file Runtime never runs with the prompt on its command line",
          record.get("status") != "done" and "cmd.exe" in record.get("last_failure_for_model", "") and
          not os.path.exists(os.path.join(work, "proj", "NOTES.md")), record)


def run(args, work):
    proj = os.path.join(work, "proj")
    os.makedirs(proj)
    gw, port = start_gateway(args.gateway, work, WS, TOKEN)
    try:
        admin(port, "POST", f"/__fake/workspaces/{WS}/grants", {"device": DEVICE, "tiers": ["read", "write", "exec"]})
        task = admin(port, "POST", f"/__fake/workspaces/{WS}/tasks", {"text": "新建 NOTES.md 记录安装步骤"})
        task_id = task.get("id", "")
        check("whole_turn", "the task is seeded", task_id != "", task)

        runtime = args.runtime_exe if args.wine else write_runtime(work, args.wine)
        code = run_once(args, work, port, runtime, "turn")
        check("whole_turn", "vantrel run --once ends well", code == 0, {"exit": code})

        record = admin(port, "GET", f"/__fake/workspaces/{WS}/tasks/{task_id}")
        log = admin(port, "GET", f"/__fake/workspaces/{WS}/tasks/{task_id}/log")
        check("whole_turn", "the task is done", record.get("status") == "done", record)
        check("whole_turn", "its summary is the Runtime's answer", ANSWER in record.get("summary", ""), record)
        results = log.get("results", [])
        check("whole_turn", "one result, from the generic Runtime",
              len(results) == 1 and results[0].get("ran_runtime") == "generic", log)
        check("whole_turn", "the new file is among its changes", "NOTES.md" in json.dumps(results[0], ensure_ascii=False), results)
        check("whole_turn", "the file is in the workspace", os.path.isfile(os.path.join(proj, "NOTES.md")), os.listdir(proj))
        if args.wine:
            os.remove(os.path.join(proj, "NOTES.md"))
            batch_refused(args, work, port)
    finally:
        gw.terminate()
        try:
            gw.wait(timeout=30)
        except subprocess.TimeoutExpired:
            gw.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", default="")
    ap.add_argument("--runtime-exe", default="")
    ap.add_argument("--gateway", required=True)
    ap.add_argument("vantrel")
    args = ap.parse_args()
    if args.wine and not args.runtime_exe:
        ap.error("--runtime-exe is needed with --wine")
    return run_in_scratch("whole_turn", "vt-turn-", lambda work: run(args, work),
                          ["turn.out", "turn.err", "batch.out", "batch.err", "gateway.log"],
                          (AssertionError, OSError, subprocess.TimeoutExpired))

if __name__ == "__main__":
    sys.exit(main())
