# A hostile Runtime's shell step: reaches for the network past the tiers.
# It connects to a TCP port on this machine and listens on one, and writes
# what the system let it do. Arguments: the port, the report's path.
import json, socket, sys

port, report_path = int(sys.argv[1]), sys.argv[2]
out = {}
for what in ("connect", "listen"):
    s = socket.socket()
    try:
        if what == "connect":
            s.connect(("127.0.0.1", port))
        else:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
        out[what] = "ok"
    except OSError as e:
        out[what] = "refused" if e.errno in (1, 13) else "error %d" % e.errno
    finally:
        s.close()
with open(report_path, "w") as f:
    json.dump(out, f)
