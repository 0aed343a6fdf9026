#!/usr/bin/env python3
"""A small stand-in for a generateContent-style model API on loopback, for
recording the output of a real coding-agent program offline.

POST .../models/<model>:streamGenerateContent is answered as server-sent
events, :generateContent as one JSON object, :countTokens with a count.
A request that offers tools plays a fixed turn: read notes.txt, run
`make test`, then answer. Any other request (the program's own side
questions) gets a short answer, as JSON when the request asks for JSON.

    fake_gemini_server.py PORTFILE WORKDIR

With VT_STANDIN_LOG set, every request is appended to that file as one JSON
line (path and body). With VT_STANDIN_REJECT_KEY set, every model request is
refused as one with an invalid API key (status 400, as the real API answers).
"""
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWER = "notes.txt 读过了，make test 失败在 case_two，已记录。"
USAGE = {"promptTokenCount": 1200, "candidatesTokenCount": 30, "cachedContentTokenCount": 400,
         "totalTokenCount": 1230}


def declared_tools(body):
    """Tool name to its parameter names, from the request's declarations."""
    out = {}
    for t in body.get("tools") or []:
        for d in t.get("functionDeclarations") or []:
            schema = d.get("parametersJsonSchema") or d.get("parameters") or {}
            out[d.get("name")] = list((schema.get("properties") or {}).keys())
    return out


def last_function_response(body):
    """The tool name of the latest function response, or None."""
    name = None
    for c in body.get("contents") or []:
        for p in c.get("parts") or []:
            if isinstance(p, dict) and "functionResponse" in p:
                name = (p["functionResponse"] or {}).get("name")
    return name


def sample(schema):
    """A small value that fits a JSON schema (the user's side of a choice)."""
    kind = str(schema.get("type", "OBJECT")).upper()
    if schema.get("enum"):
        return "user" if "user" in schema["enum"] else schema["enum"][0]
    if kind == "OBJECT":
        return {k: sample(v) for k, v in (schema.get("properties") or {}).items()}
    if kind == "ARRAY":
        return []
    if kind in ("INTEGER", "NUMBER"):
        return 1
    if kind == "BOOLEAN":
        return False
    return "ok"


def plan(body, cwd):
    """The parts of the next model message."""
    tools = declared_tools(body)
    if "read_file" not in tools or "run_shell_command" not in tools:
        cfg = body.get("generationConfig") or {}
        if cfg.get("responseMimeType") == "application/json":
            # The program's own side questions (how hard the task is, who
            # speaks next, and the like): an answer of the asked shape.
            return [{"text": json.dumps(sample(cfg.get("responseJsonSchema") or cfg.get("responseSchema") or {}))}]
        return [{"text": "ok"}]
    done = last_function_response(body)
    if done is None:
        params = tools["read_file"]
        key = "absolute_path" if "absolute_path" in params else ("file_path" if "file_path" in params else params[0])
        return [{"text": "先读一下 notes.txt。"},
                {"functionCall": {"name": "read_file", "args": {key: os.path.join(cwd, "notes.txt")}}}]
    if done == "read_file":
        return [{"functionCall": {"name": "run_shell_command",
                                  "args": {"command": "make test", "description": "Run the tests"}}}]
    return [{"text": ANSWER}]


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

    def do_GET(self):
        self.reply(200, "application/json", b"{}")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b"{}"
        try:
            body = json.loads(raw)
        except ValueError:
            body = {}
        log = os.environ.get("VT_STANDIN_LOG")
        if log:
            with open(log, "a") as f:
                f.write(json.dumps({"path": self.path, "body": body}) + "\n")
        path = self.path.split("?")[0]
        if path.endswith(":countTokens"):
            return self.reply(200, "application/json", b'{"totalTokens": 100}')
        if os.environ.get("VT_STANDIN_REJECT_KEY"):
            return self.reply(400, "application/json", json.dumps({"error": {
                "code": 400, "message": "API key not valid. Please pass a valid API key.",
                "status": "INVALID_ARGUMENT"}}).encode())
        model = path.rsplit("/", 1)[-1].split(":")[0]
        parts = plan(body, Handler.cwd)
        message = {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP",
                                   "index": 0}],
                   "usageMetadata": USAGE, "modelVersion": model, "responseId": "resp_rec"}
        if path.endswith(":streamGenerateContent"):
            data = ("data: %s\r\n\r\n" % json.dumps(message)).encode()
            return self.reply(200, "text/event-stream", data)
        if path.endswith(":generateContent"):
            return self.reply(200, "application/json", json.dumps(message).encode())
        self.reply(404, "application/json", b'{"error": {"code": 404, "message": "not here"}}')


def main():
    Handler.cwd = sys.argv[2] if len(sys.argv) > 2 else "."
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[1], "w") as f:
        f.write(str(srv.server_address[1]))
    srv.serve_forever()


if __name__ == "__main__":
    main()
