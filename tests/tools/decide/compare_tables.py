#!/usr/bin/env python3
"""Runs the decision tables of src/vocab/testdata through vt_decide and
counts the lines whose verdict differs from the table, or (with --old) the
lines whose verdict changed between two builds of vt_decide.

  compare_tables.py --decide build/rel/tests/tools/decide/vt_decide \
      [--old /path/to/older/vt_decide] [--list] TABLE.json...

The fixture of decision_fixture.json is made in a fresh folder outside the
temporary trees (those are open to every task), under build/; the home
folder of the runs points into it.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DATA = os.path.join(REPO, "src", "vocab", "testdata")


def expand(s, vars_):
    for k, v in vars_.items():
        s = s.replace(k, v)
    return s


def make_fixture(root):
    shutil.rmtree(root, ignore_errors=True)
    home = os.path.join(root, "home")
    scratch = tempfile.mkdtemp(prefix="vt-decide-scratch-")
    vars_ = {"@H@": home, "@W@": os.path.join(home, "proj", "app"),
             "@S@": os.path.join(home, "proj", "sibling"), "@T@": scratch}
    with open(os.path.join(DATA, "decision_fixture.json")) as f:
        fx = json.load(f)
    os.makedirs(vars_["@W@"])
    for d in fx["dirs"]:
        os.makedirs(expand(d, vars_), exist_ok=True)
    for p in fx["files"]:
        p = expand(p, vars_)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "w").close()
    for link, target in fx["links"]:
        os.symlink(expand(target, vars_), expand(link, vars_))
    return vars_


def cases_of(table, vars_):
    with open(table) as f:
        doc = json.load(f)
    out = []
    for c in doc["cases"]:
        cmds = c.get("cmds") or [c["cmd"]]
        for cmd in cmds:
            out.append({"cmd": expand(cmd, vars_), "shown": cmd, "grants": c["grants"],
                        "cwd": c.get("cwd", ""), "verdict": c["verdict"]})
    return out


def run(binary, cases, vars_):
    req = [{"cmd": c["cmd"], "grants": c["grants"], "workspace": vars_["@W@"],
            "cwd": os.path.join(vars_["@W@"], c["cwd"]) if c["cwd"] else ""} for c in cases]
    env = dict(os.environ, HOME=vars_["@H@"])
    env.pop("MARROWBAY_CONFIG_DIR", None)
    p = subprocess.run([binary, "--cases", "-"], input=json.dumps(req), capture_output=True, text=True,
                       env=env, cwd=vars_["@W@"], check=True)
    return [d["verdict"] for d in json.loads(p.stdout)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--decide", required=True)
    ap.add_argument("--old")
    ap.add_argument("--fixture", default=os.path.join(REPO, "build", "decide-fixture"))
    ap.add_argument("--list", action="store_true")
    ap.add_argument("tables", nargs="+")
    a = ap.parse_args()
    vars_ = make_fixture(a.fixture)
    for table in a.tables:
        cases = cases_of(table, vars_)
        new = run(os.path.abspath(a.decide), cases, vars_)
        wrong = [(c, v) for c, v in zip(cases, new) if v != c["verdict"]]
        print(f"{os.path.basename(table)}: {len(cases)} lines, {len(wrong)} not as the table says")
        if a.list:
            for c, v in wrong:
                print(f"   want {c['verdict']:13} got {v:13} [{','.join(c['grants'])}] {c['shown']}")
        if a.old:
            old = run(os.path.abspath(a.old), cases, vars_)
            became_ok = sum(1 for c, o, n in zip(cases, old, new) if o != c["verdict"] and n == c["verdict"])
            became_bad = sum(1 for c, o, n in zip(cases, old, new) if o == c["verdict"] and n != c["verdict"])
            changed = [(c, o, n) for c, o, n in zip(cases, old, new) if o != n]
            opened = sum(1 for _, o, n in changed if o != "allow" and n == "allow")
            closed = sum(1 for _, o, n in changed if o == "allow" and n != "allow")
            print(f"   verdict changed on {len(changed)} lines: {became_ok} now as the table says, "
                  f"{became_bad} no longer as the table says; {opened} allowed now and not before, "
                  f"{closed} allowed before and not now")
            if a.list:
                for c, o, n in changed:
                    print(f"   {o:13} -> {n:13} [{','.join(c['grants'])}] {c['shown']}")
    shutil.rmtree(vars_["@T@"], ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
