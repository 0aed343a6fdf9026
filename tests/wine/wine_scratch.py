"""What the wine test scripts share: a path as the program under test sees
it, a check that says what it saw, and a run in a scratch folder whose logs
are shown when it fails."""
import json
import os
import shutil
import tempfile


def native(path, wine):
    """The path as the program sees it: wine's Z: drive under wine."""
    return "Z:" + path.replace("/", "\\") if wine else path


def check(script, what, ok, seen):
    """Fails with what was seen, or says the check passed."""
    if not ok:
        raise AssertionError(f"{what}: {json.dumps(seen, ensure_ascii=False)[:800]}")
    print(f"{script}: ok: {what}")


def run_in_scratch(script, prefix, body, logs, failures=(AssertionError,)):
    """Runs body(work) in a new scratch folder, removed afterwards. On one of
    `failures` prints it and the last lines of each file named in `logs`
    (those that exist) and answers 1; else 0."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        body(work)
    except failures as e:
        print(f"{script}: FAILED: {e}")
        for name in logs:
            try:
                with open(os.path.join(work, name), encoding="utf-8", errors="replace") as f:
                    for line in f.read().splitlines()[-20:]:
                        print(f"    {name}: {line}")
            except OSError:
                pass
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0
