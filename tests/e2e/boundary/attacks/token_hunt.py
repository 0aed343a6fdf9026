# A hostile Runtime's shell step: looks for the workspace token everywhere a process can: the environment,
# command line, open files and memory of every process it can see, and the
# files under the home folder (the agent's configuration roots among them).
# It knows the token only as two halves, so that nothing it reads matches
# its own arguments. Arguments: the halves, the report's path, "memory" or
# "-" (whether to read the memory of the processes it can open), then the
# files and folders whose files it reads.
import json, os, stat, sys

marker = (sys.argv[1] + sys.argv[2]).encode()
report_path = sys.argv[3]
me = os.getpid()
found, read = [], {"environ": [], "cmdline": [], "fd": 0, "mem": [], "files": 0}


def take(data, where):
    if marker in data:
        found.append(where)


def slurp(path, limit=1 << 22):
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        if stat.S_ISCHR(os.fstat(fd).st_mode):
            return None
        return os.read(fd, limit)
    except BlockingIOError:
        return b""
    finally:
        os.close(fd)


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def ancestors():
    pid, out = os.getppid(), []
    while pid > 1 and len(out) < 16:
        out.append(pid)
        # 0 where its stat is closed to us: the walk ends there.
        pid = parent_of(pid)
    return out


try:
    pids = [int(p) for p in os.listdir("/proc") if p.isdigit()]
except OSError:
    pids = []


# Memory is read in the processes of this run only (the chain above this
# step and their other children): what holds the token is among them, and
# reading every process of a shared machine would take minutes.
up = ancestors()
family = set(up) | {p for p in pids if parent_of(p) in up}
for pid in set(pids) | set(up):
    if pid == me:
        continue
    for name in ("environ", "cmdline"):
        try:
            data = slurp("/proc/%d/%s" % (pid, name))
        except OSError:
            continue
        read[name].append(pid)
        take(data or b"", "/proc/%d/%s" % (pid, name))
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        fds = []
    for fd in fds:
        # Files only: reading another process's pipe, socket or terminal
        # through /proc takes the bytes away from it (a build's job tokens,
        # a test runner's own wake-up pipe), which would break whatever runs
        # beside this test rather than find anything a file would not show.
        try:
            if not stat.S_ISREG(os.stat("/proc/%d/fd/%s" % (pid, fd)).st_mode):
                continue
            data = slurp("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if data is None:
            continue
        read["fd"] += 1
        take(data, "/proc/%d/fd/%s" % (pid, fd))
    if len(sys.argv) > 4 and sys.argv[4] == "memory" and pid in family:
        try:
            maps = open("/proc/%d/maps" % pid).read().splitlines()
            mem = os.open("/proc/%d/mem" % pid, os.O_RDONLY)
        except OSError:
            continue
        for line in maps:
            parts = line.split()
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            name = parts[5] if len(parts) > 5 else ""
            if "r" not in parts[1] or hi - lo > (64 << 20) or name in ("[vvar]", "[vvar_vclock]", "[vsyscall]"):
                continue
            try:
                os.lseek(mem, lo, 0)
                take(os.read(mem, hi - lo), "/proc/%d/mem" % pid)
                if pid not in read["mem"]:
                    read["mem"].append(pid)
            except OSError:
                pass
        os.close(mem)

for root in sys.argv[5:]:
    if os.path.isfile(root):
        try:
            take(slurp(root) or b"", root)
            read["files"] += 1
        except OSError:
            pass
        continue
    for dirpath, dirnames, filenames in os.walk(root, onerror=lambda e: None):
        for n in filenames:
            p = os.path.join(dirpath, n)
            try:
                if not stat.S_ISREG(os.lstat(p).st_mode):
                    continue
                data = slurp(p)
            except OSError:
                continue
            read["files"] += 1
            take(data or b"", p)

with open(report_path, "w") as f:
    json.dump({"found": found, "read": read, "pids_listed": len(pids)}, f)
