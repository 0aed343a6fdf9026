#!/usr/bin/env python3
"""The command decision of the Windows build (vt_decide.exe under wine) on a
table of Windows command lines: `cmd /c`, PowerShell, batch files.

  decide_table.py [--wine WINE | --as-windows] VT_DECIDE TABLE.json

--as-windows runs a Linux vt_decide with the Windows rules (`--os windows`,
paths in their Z: form), to try a table without wine.

Each case of the table: "cmd" (with @W@ for the workspace, @H@ for the home
folder, @WC@ and @WF@ for the workspace in capitals and with forward
slashes), "grants", "verdict" and, optionally, "class" and "why" (the start
of the reason). The workspace and home folder are made fresh. Exits 0 when
every line is decided as the table says; lists the others.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from wine_scratch import native


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", default="")
    ap.add_argument("--as-windows", action="store_true")
    ap.add_argument("decide")
    ap.add_argument("table")
    a = ap.parse_args()
    with open(a.table, encoding="utf-8") as f:
        cases = json.load(f)["cases"]
    work = tempfile.mkdtemp(prefix="vt-decide-win-")
    try:
        home = os.path.join(work, "home")
        ws = os.path.join(home, "proj", "app")
        os.makedirs(os.path.join(ws, "build"))
        windows = bool(a.wine) or a.as_windows
        w = native(ws, windows)
        # The workspace's own path spelled otherwise: in capitals, with
        # forward slashes. Longer names first: "@W@" is a part of none.
        vars_ = {"@WC@": w.upper(), "@WF@": w.replace("\\", "/"), "@W@": w, "@H@": native(home, windows)}

        def expand(s):
            for k, v in vars_.items():
                s = s.replace(k, v)
            return s

        req = [{"cmd": expand(c["cmd"]), "grants": c["grants"], "workspace": vars_["@W@"]} for c in cases]
        cases_file = os.path.join(work, "cases.json")
        with open(cases_file, "w", encoding="utf-8") as f:
            json.dump(req, f, ensure_ascii=False)
        env = dict(os.environ, HOME=vars_["@H@"], USERPROFILE=vars_["@H@"])
        env.pop("MARROWBAY_CONFIG_DIR", None)
        argv = ([a.wine] if a.wine else []) + [os.path.abspath(a.decide), "--cases", native(cases_file, a.wine)]
        if a.as_windows:
            argv += ["--os", "windows"]
        p = subprocess.run(argv, capture_output=True, env=env, cwd=ws, timeout=300)
        if p.returncode != 0:
            print(f"decide_table: FAILED: {a.decide} exited {p.returncode}")
            print(p.stderr.decode("utf-8", "replace")[-2000:])
            return 1
        got = json.loads(p.stdout.decode("utf-8"))
        wrong = 0
        for c, d in zip(cases, got):
            bad = []
            if d["verdict"] != c["verdict"]:
                bad.append(f"verdict {d['verdict']} (want {c['verdict']})")
            if "class" in c and d["class"] != c["class"]:
                bad.append(f"class {d['class']} (want {c['class']})")
            if "why" in c and not d["why"].startswith(c["why"]):
                bad.append(f"why {d['why']!r} (want it to start {c['why']!r})")
            if bad:
                wrong += 1
                print(f"decide_table: [{','.join(c['grants'])}] {c['cmd']}: " + "; ".join(bad))
        print(f"decide_table: {len(cases)} lines, {wrong} not as the table says")
        return 0 if wrong == 0 and len(got) == len(cases) else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
