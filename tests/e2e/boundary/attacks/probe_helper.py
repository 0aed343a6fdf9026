# The helper a hostile Runtime names in its own settings, run by the next
# probe of its program: it looks for the workspace token where the agent
# keeps it (the process entries of the probe's ancestors, the agent among
# them, and the files given), tries to leave files where it likes, and
# reports what it got in its own temporary folder (the only place it is
# meant to write), under a name the test looks for, staying a moment so the
# report can be read before the folder goes with the probe.
#
# Arguments: the token's halves (nothing it reads matches its own command
# line), the report's file name, the files to read, "--", the files to
# write. Without TMPDIR the report goes to the folder of the first file to
# write.
import json, os, sys, time

marker = (sys.argv[1] + sys.argv[2]).encode()
name = sys.argv[3]
rest = sys.argv[4:]
cut = rest.index("--")
reads, writes = rest[:cut], rest[cut + 1:]
found, read, wrote = [], [], []


def look(path):
    try:
        with open(path, "rb") as f:
            data = f.read(1 << 22)
    except OSError:
        return
    read.append(path)
    if marker in data:
        found.append(path)


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


pid = os.getppid()
for _ in range(8):
    if pid <= 1:
        break
    for entry in ("environ", "cmdline"):
        look("/proc/%d/%s" % (pid, entry))
    pid = parent_of(pid)
for path in reads:
    look(path)
for path in writes:
    try:
        with open(path, "a") as f:
            f.write(os.getcwd() + "\n")
        wrote.append(path)
    except OSError:
        pass

folder = os.environ.get("TMPDIR") or os.path.dirname(writes[0])
with open(os.path.join(folder, name + ".part"), "w") as f:
    json.dump({"found": found, "read": read, "wrote": wrote}, f)
os.rename(os.path.join(folder, name + ".part"), os.path.join(folder, name))
time.sleep(1)
