#!/usr/bin/env python3
"""A second gateway for the file-sync endpoints, written apart from
fake-gateway: file manifests per device, content-addressed blobs and conflict
questions of one workspace, on 127.0.0.1.

    sync_gateway.py WORKSPACE TOKEN

prints "sync-gateway listening on http://127.0.0.1:PORT" and serves until it
is stopped. Every request needs "Authorization: Bearer TOKEN" and an
"X-Device-Id". Blobs are kept as sent, under the key given (the store does
not check keys: the client verifies what it reads back).
"""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

WORKSPACE, TOKEN = sys.argv[1], sys.argv[2]
PREFIX = "/api/workspaces/" + WORKSPACE

lock = threading.Lock()
manifests = {}  # device -> (order, manifest)
blobs = {}  # key -> bytes
questions = set()  # (device, source, path, local hash, remote hash)
order = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def caller(self):
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            self.reply(401, {"error": "unauthorized"})
            return None
        device = self.headers.get("X-Device-Id") or ""
        if not device:
            self.reply(400, {"error": "X-Device-Id missing"})
            return None
        return device

    def route(self):
        url = urlsplit(self.path)
        if not url.path.startswith(PREFIX + "/"):
            return None, None
        return url.path[len(PREFIX):], parse_qs(url.query)

    def do_GET(self):
        path, query = self.route()
        device = path is not None and self.caller()
        if not device:
            return path is None and self.reply(404, {"error": "no such route"})
        if path == "/files/manifest":
            wanted = (query.get("device") or [""])[0]
            with lock:
                if wanted:
                    found = manifests.get(wanted)
                    source = wanted
                else:
                    # The device that reported last.
                    source, found = max(manifests.items(), key=lambda kv: kv[1][0], default=("", None))
            if found is None:
                return self.reply(404, {"error": "no manifest"})
            return self.reply(200, {"source_device": source, "manifest": found[1]})
        if path.startswith("/blobs/"):
            with lock:
                data = blobs.get(path[len("/blobs/"):])
            if data is None:
                return self.reply(404, {"error": "blob not found"})
            return self.reply(200, data, "application/octet-stream")
        self.reply(404, {"error": "no such route"})

    def do_POST(self):
        path, _ = self.route()
        device = path is not None and self.caller()
        if not device:
            return path is None and self.reply(404, {"error": "no such route"})
        data = self.body()
        if path.startswith("/blobs/"):
            with lock:
                blobs[path[len("/blobs/"):]] = data
            return self.reply(200, {"ok": True})
        try:
            doc = json.loads(data or b"null")
        except ValueError:
            return self.reply(400, {"error": "bad json"})
        if path == "/files/manifest":
            with lock:
                order[0] += 1
                manifests[device] = (order[0], doc)
            files = len(doc.get("files") or [])
            return self.reply(200, {"shards": max(1, (files + 499) // 500)})
        if path == "/conflicts":
            raised = 0
            with lock:
                for c in doc.get("conflicts") or []:
                    key = (device, doc.get("source_device"), c.get("path"), c.get("local_hash"), c.get("remote_hash"))
                    if key not in questions:
                        questions.add(key)
                        raised += 1
            return self.reply(200, {"raised": raised})
        self.reply(404, {"error": "no such route"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("sync-gateway listening on http://127.0.0.1:%d" % server.server_address[1], flush=True)
server.serve_forever()
