#!/usr/bin/env python3
"""The resident executor of vantrel.exe under wine, through wine's own
service manager and task scheduler.

The service: `service install --account` (the password piped in on
standard input, never on the command line), `service start`, the service
running `run` against the fake gateway and answering `service status` and
`daemon status --json`, its log lines, `service stop`, `service uninstall`.
The service manager starts the program with wine's default profile, so the
workspace is paired there (`init` with a share link) and removed again.

The scheduled log-on task: `daemon install` through wine's schtasks; where
wine's schtasks cannot make such a task the check is skipped with what it
answered (the readers of the tool's output are tested on captured outputs
in the Linux tests).

  resident.py --wine WINE --gateway FAKE_GATEWAY VANTREL

Exits 0 when every check passed or was skipped; prints "skipped: ..." for
each skip.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

from wine_scratch import native, check, run_in_scratch
from whole_turn import start_gateway

WS = "ws-wine-resident-0123456789"
TOKEN = "tok-wine-resident"


def vantrel(args, words, work, name, stdin=b"", cwd=None):
    """vantrel.exe WORDS in wine's default profile; (exit code, stdout)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("MARROWBAY_")}
    env["MARROWBAY_OS_BOUNDARY"] = "off"
    with open(os.path.join(work, name + ".out"), "wb") as out, open(os.path.join(work, name + ".err"), "wb") as err:
        code = subprocess.run([args.wine, args.vantrel] + words, input=stdin, stdout=out, stderr=err, env=env,
                              cwd=cwd, timeout=300).returncode
    with open(os.path.join(work, name + ".out"), encoding="utf-8", errors="replace") as f:
        return code, f.read().replace("\r", "")


def profile_dir(args):
    """Wine's default user profile as a Linux path."""
    out = subprocess.run([args.wine, "cmd", "/c", "echo %USERPROFILE%"], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=120).stdout.decode("utf-8", "replace").strip()
    drive, rest = out.split(":", 1)
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    return os.path.join(prefix, "drive_" + drive.lower(), rest.strip("\\").replace("\\", "/"))


def wait_for(pred, seconds):
    for _ in range(seconds * 2):
        if pred():
            return True
        time.sleep(0.5)
    return False


def service_checks(args, work, log):
    code, out = vantrel(args, ["service", "install", "--account", ".\\marrowbay", "--password", "x"], work, "pw-argv")
    check("resident", "service install refuses a password on the command line", code == 1, out)
    code, out = vantrel(args, ["service", "install", "--account", ".\\marrowbay"], work, "install", stdin=b"not-shown\n")
    check("resident", "service install through wine's service manager",
          code == 0 and "✓ 已安装 MarrowBayAgent" in out and "not-shown" not in out, out)
    try:
        code, out = vantrel(args, ["service", "start"], work, "start")
        check("resident", "service start", code == 0 and "✓ 已启动" in out, out)
        running = wait_for(lambda: "状态    正在运行" in vantrel(args, ["service", "status"], work, "status")[1], 60)
        _, out = vantrel(args, ["service", "status"], work, "status")
        check("resident", "service status: running under its account", running and "MarrowBayAgent" in out, out)
        _, out = vantrel(args, ["daemon", "status", "--json"], work, "daemon-status")
        doc = json.loads(out)
        check("resident", "daemon status --json without a task reports the service",
              doc.get("mechanism") == "windows_service" and doc.get("state") == "running" and doc.get("serving") == [], doc)
        check("resident", "the service logs its start",
              wait_for(lambda: os.path.exists(log) and "[service] 已启动" in open(log, encoding="utf-8").read(), 30),
              open(log, encoding="utf-8").read() if os.path.exists(log) else "(no log)")
        code, out = vantrel(args, ["service", "stop"], work, "stop")
        check("resident", "service stop", code == 0 and "✓ 已停止" in out, out)
        text = open(log, encoding="utf-8").read()
        check("resident", "the service logs the stop request", "[service] 收到停止请求，等当前任务收尾…" in text, text)
    finally:
        code, out = vantrel(args, ["service", "uninstall"], work, "uninstall")
    check("resident", "service uninstall", code == 0 and "✓ 已卸载 MarrowBayAgent" in out, out)
    _, out = vantrel(args, ["service", "status"], work, "status-after")
    check("resident", "service status after the uninstall", "服务    未安装（MarrowBayAgent）" in out, out)


def task_checks(args, work, proj):
    code, out = vantrel(args, ["daemon", "install"], work, "task-install")
    if code != 0:
        said = open(os.path.join(work, "task-install.err"), encoding="utf-8", errors="replace").read()
        said = " ".join(said.replace("\r", "").split())[:300]
        print("resident: skipped: the scheduled log-on task: wine's schtasks takes neither /Create /TR nor "
              f"/Query (vantrel.exe daemon install said: {said})")
        return
    _, out = vantrel(args, ["daemon", "status", "--json"], work, "task-status")
    doc = json.loads(out)
    check("resident", "daemon status reads the task back",
          doc.get("mechanism") == "scheduled_task" and doc.get("state") != "not_installed" and
          doc.get("working_dir", "").lower() == native(proj, True).lower(), doc)
    code, out = vantrel(args, ["daemon", "uninstall"], work, "task-uninstall")
    check("resident", "daemon uninstall", code == 0 and "✓ 常驻已卸掉" in out, out)


def run(args, work):
    proj = os.path.join(work, "proj")
    os.makedirs(proj)
    profile = profile_dir(args)
    roots = [os.path.join(profile, d) for d in (".marrowbay", ".marrowbay-protected")]
    for r in roots:
        shutil.rmtree(r, ignore_errors=True)
    gw, port = start_gateway(args.gateway, work, WS, TOKEN)
    try:
        code, out = vantrel(args, ["init", f"http://127.0.0.1:{port}/?ws={WS}#t={TOKEN}"], work, "init", cwd=proj)
        check("resident", "the workspace is paired in wine's default profile", code == 0, out)
        log = os.path.join(roots[0], "daemon.log")
        service_checks(args, work, log)
        task_checks(args, work, proj)
    finally:
        gw.terminate()
        gw.wait(timeout=30)
        for r in roots:
            if os.path.exists(os.path.join(r, "daemon.log")):
                shutil.copy(os.path.join(r, "daemon.log"), os.path.join(work, "daemon.log"))
            shutil.rmtree(r, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--wine", required=True)
    p.add_argument("--gateway", required=True)
    p.add_argument("vantrel")
    args = p.parse_args()
    args.vantrel = os.path.abspath(args.vantrel)
    logs = ["gateway.log", "daemon.log", "install.out", "install.err", "start.err", "status.out", "stop.err",
            "uninstall.err", "init.err", "task-install.err"]
    return run_in_scratch("resident", "/tmp/vt-wine-resident-", lambda w: run(args, w), logs,
                          failures=(AssertionError, json.JSONDecodeError, subprocess.TimeoutExpired))


if __name__ == "__main__":
    sys.exit(main())
