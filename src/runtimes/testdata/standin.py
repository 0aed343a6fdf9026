"""What the loopback model stand-ins share: the request handler's plumbing
(reading and logging the JSON body, replies with a length, a refused key on
request) and the start-up (port 0, the port written to PORTFILE, the
workspace folder from the command line).

    <server>.py PORTFILE [WORKDIR]

With VT_STANDIN_LOG set, every request is appended to that file as one JSON
line (path, arrival time and body). With VT_STANDIN_REJECT_KEY set, the
model requests are refused the way the real API refuses an invalid key.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    cwd = "."

    def log_message(self, *args):
        pass

    def reply(self, code, ctype, data):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reply_json(self, code, obj):
        self.reply(code, "application/json", json.dumps(obj).encode())

    def reply_events(self, text):
        self.reply(200, "text/event-stream", text.encode())

    def read_body(self):
        """The request's JSON body ({} when it is not JSON), logged."""
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b"{}"
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        log = os.environ.get("VT_STANDIN_LOG")
        if log:
            with open(log, "a") as f:
                f.write(json.dumps({"path": self.path, "at": round(time.time(), 3), "body": body}) + "\n")
        return body

    @staticmethod
    def key_rejected():
        return bool(os.environ.get("VT_STANDIN_REJECT_KEY"))


def sample(schema):
    """A small value that fits a JSON schema (the user's side of a choice);
    type names in either case."""
    kind = str(schema.get("type", "object")).lower()
    if schema.get("enum"):
        return "user" if "user" in schema["enum"] else schema["enum"][0]
    if kind == "object":
        return {k: sample(v) for k, v in (schema.get("properties") or {}).items()}
    if kind == "array":
        return []
    if kind in ("integer", "number"):
        return 1
    if kind == "boolean":
        return False
    return "ok"


def serve(handler):
    """Serves `handler` on 127.0.0.1, port 0; the port goes to argv[1], the
    workspace folder comes from argv[2]."""
    if len(sys.argv) > 2:
        handler.cwd = sys.argv[2]
    srv = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(srv.server_address[1]))
    srv.serve_forever()
