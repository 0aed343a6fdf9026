#!/usr/bin/env python3
"""One session with `vantrel tool-server` over its standard streams: the MCP
handshake, the list of tools, a read of a workspace file and a write that
the grants refuse. Used by scripts/test-windows.sh for vantrel.exe under
wine; runs the same against the Linux program.

  mcp_session.py [--wine WINE] VANTREL

Exits 0 when every answer is the expected one; prints what differed
otherwise.
"""
import argparse
import json
import os
import queue
import subprocess
import sys
import threading

from wine_scratch import native, check, run_in_scratch


class Session:
    def __init__(self, argv, env, err):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def send(self, message):
        self.proc.stdin.write((json.dumps(message, ensure_ascii=False) + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def call(self, message, timeout=120):
        self.send(message)
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer to {message['method']} within {timeout} s")
        if line is None:
            raise AssertionError(f"the server ended before answering {message['method']}")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def tool_call(id_, name, arguments):
    return {"jsonrpc": "2.0", "id": id_, "method": "tools/call", "params": {"name": name, "arguments": arguments}}


def run(vantrel, wine, work):
    ws = os.path.join(work, "ws")
    state = os.path.join(work, "state")
    gate_dir = os.path.join(work, "state-gate", "t-1")
    journal_dir = os.path.join(work, "state-gate", "tj-1")
    for d in (os.path.join(ws, "src"), gate_dir, journal_dir):
        os.makedirs(d)
    with open(os.path.join(ws, "src", "a.txt"), "w", encoding="utf-8", newline="") as f:
        f.write("第一行\nsecond\n")
    gate = os.path.join(gate_dir, "gate.json")
    with open(gate, "w", encoding="utf-8") as f:
        json.dump({"task_id": "t1", "granted": {"read": True}}, f)
    journal = os.path.join(journal_dir, "tool.jsonl")
    open(journal, "w").close()

    env = dict(os.environ)
    env.update({"HOME": native(work, wine), "USERPROFILE": native(work, wine),
                "MARROWBAY_CONFIG_DIR": native(state, wine)})
    argv = ([wine] if wine else []) + [vantrel, "tool-server", "--workspace", native(ws, wine), "--task", "t1",
                                       "--perms", "read", "--gate", native(gate, wine),
                                       "--journal", native(journal, wine)]
    with open(os.path.join(work, "stderr"), "wb") as err:
        s = Session(argv, env, err)
        try:
            init = s.call({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                           "params": {"protocolVersion": "2025-06-18"}})
            result = init.get("result", {})
            check("mcp_session", "initialize", result.get("protocolVersion") == "2025-06-18" and
                  result.get("serverInfo", {}).get("name") == "marrowbay-tool-server", init)
            s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

            tools = s.call({"jsonrpc": "2.0", "id": "list", "method": "tools/list"})
            names = {t.get("name") for t in tools.get("result", {}).get("tools", [])}
            check("mcp_session", "tools/list names the file tools", {"marrowbay_read", "marrowbay_write"} <= names, tools)

            read = s.call(tool_call(2, "marrowbay_read", {"path": "src/a.txt"}))
            check("mcp_session", "marrowbay_read gives the file's bytes",
                  read == {"id": 2, "jsonrpc": "2.0",
                           "result": {"content": [{"text": "第一行\nsecond\n", "type": "text"}], "isError": False}},
                  read)

            write = s.call(tool_call(3, "marrowbay_write", {"path": "src/b.txt", "content": "x"}))
            check("mcp_session", "marrowbay_write without the write grant is refused",
                  write.get("result", {}).get("isError") is True and not os.path.exists(os.path.join(ws, "src", "b.txt")),
                  write)
        finally:
            code = s.close()
    check("mcp_session", "the server ends when its input ends", code == 0, {"exit": code})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", default="")
    ap.add_argument("vantrel")
    args = ap.parse_args()
    return run_in_scratch("mcp_session", "vt-mcp-", lambda work: run(args.vantrel, args.wine, work), ["stderr"])

if __name__ == "__main__":
    sys.exit(main())
