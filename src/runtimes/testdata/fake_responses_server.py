#!/usr/bin/env python3
"""A small stand-in for a responses-style model API on loopback, for
recording the JSON event lines of a real coding-agent program offline.

POST .../responses is answered as server-sent events. A request plays a fixed
turn: run `make test` through the shell tool the program offers, then answer.

    fake_responses_server.py PORTFILE

With VT_STANDIN_LOG set, every request is appended to that file as one JSON
line (path and body). With VT_STANDIN_REJECT_KEY set, every responses
request is refused as one with an invalid API key (status 401).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402

ANSWER = "make test 失败在 case_two：want 2 got 3。"
USAGE = {"input_tokens": 1000, "input_tokens_details": {"cached_tokens": 400}, "output_tokens": 50,
         "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 1050}


def shell_call(tools):
    names = {t.get("name"): t for t in tools if isinstance(t, dict)}
    if "shell_command" in names:
        return "shell_command", {"command": "make test"}
    if "exec_command" in names:
        return "exec_command", {"cmd": "make test"}
    return "shell", {"command": ["bash", "-lc", "make test"]}


def message_item(text):
    return {"type": "message", "id": "msg_rec_1", "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}


def plan(body):
    """The one output item of the next response."""
    outputs = sum(1 for i in body.get("input", []) if isinstance(i, dict)
                  and i.get("type", "").endswith("call_output"))
    if outputs == 0:
        name, args = shell_call(body.get("tools", []))
        return {"type": "function_call", "id": "fc_rec_1", "call_id": "call_rec_1", "name": name,
                "arguments": json.dumps(args), "status": "completed"}
    return message_item(ANSWER)


class Handler(standin.Handler):
    def do_GET(self):
        self.reply(200, "application/json", b'{"data":[],"models":[]}')

    def do_POST(self):
        body = self.read_body()
        if not self.path.endswith("/responses"):
            return self.reply(200, "application/json", b"{}")
        if self.key_rejected():
            return self.reply(401, "application/json", json.dumps({"error": {
                "message": "Incorrect API key provided.", "type": "invalid_request_error",
                "code": "invalid_api_key"}}).encode())
        item = plan(body)
        events = [
            {"type": "response.created", "response": {"id": "resp_rec"}},
            {"type": "response.output_item.added", "output_index": 0, "item": item},
            {"type": "response.output_item.done", "output_index": 0, "item": item},
            {"type": "response.completed", "response": {"id": "resp_rec", "usage": USAGE}},
        ]
        self.reply_events("".join("event: %s\ndata: %s\n\n" % (e["type"], json.dumps(e)) for e in events))


def main():
    standin.serve(Handler)


if __name__ == "__main__":
    main()
