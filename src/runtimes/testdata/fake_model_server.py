#!/usr/bin/env python3
"""A small stand-in for a model API on loopback, for recording the output
streams of a real coding-agent program offline.

It answers POST /v1/messages (streamed as server-sent events or as one JSON
message). A request that offers tools plays a fixed turn: read notes.txt,
run `make test`, then answer. Any other request gets a short text.

    fake_model_server.py PORTFILE   # binds 127.0.0.1:0 and writes the port

With VT_STANDIN_LOG set, every request is appended to that file as one JSON
line (path and body). With VT_STANDIN_REJECT_KEY set, every message request
is refused as one with an invalid API key (status 401).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402

ANSWER = "notes.txt 读过了，make test 失败在 case_two，已记录。"


def plan(body):
    """The content blocks and stop reason of the next assistant message."""
    if not body.get("tools"):
        return [{"type": "text", "text": "ok"}], "end_turn"
    results = 0
    for m in body.get("messages", []):
        content = m.get("content")
        if isinstance(content, list):
            results += sum(1 for b in content if isinstance(b, dict) and b.get("type") == "tool_result")
    if results == 0:
        return [{"type": "text", "text": "先读一下 notes.txt。"},
                {"type": "tool_use", "id": "toolu_rec_01", "name": "Read",
                 "input": {"file_path": body.get("_cwd", ".") + "/notes.txt"}}], "tool_use"
    if results == 1:
        return [{"type": "tool_use", "id": "toolu_rec_02", "name": "Bash",
                 "input": {"command": "make test", "description": "Run the tests"}}], "tool_use"
    return [{"type": "text", "text": ANSWER}], "end_turn"


USAGE = {"input_tokens": 120, "output_tokens": 30, "cache_read_input_tokens": 2048,
         "cache_creation_input_tokens": 64}


class Handler(standin.Handler):
    def do_GET(self):
        self.reply_json(200, {})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        body = self.read_body()
        if "count_tokens" in self.path:
            return self.reply_json(200, {"input_tokens": 100})
        if not self.path.startswith("/v1/messages"):
            return self.reply_json(200, {})
        if self.key_rejected():
            return self.reply_json(401, {"type": "error", "error": {"type": "authentication_error",
                                                                    "message": "invalid x-api-key"}})
        body["_cwd"] = Handler.cwd
        blocks, stop = plan(body)
        model = body.get("model", "fake-model")
        if not body.get("stream"):
            return self.reply_json(200, {"id": "msg_rec", "type": "message", "role": "assistant", "model": model,
                                         "content": blocks, "stop_reason": stop, "stop_sequence": None,
                                         "usage": USAGE})
        events = [("message_start", {"type": "message_start", "message": {
            "id": "msg_rec", "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": dict(USAGE, output_tokens=1)}})]
        for i, b in enumerate(blocks):
            if b["type"] == "text":
                events.append(("content_block_start", {"type": "content_block_start", "index": i,
                                                       "content_block": {"type": "text", "text": ""}}))
                events.append(("content_block_delta", {"type": "content_block_delta", "index": i,
                                                       "delta": {"type": "text_delta", "text": b["text"]}}))
            else:
                events.append(("content_block_start", {"type": "content_block_start", "index": i,
                                                       "content_block": {"type": "tool_use", "id": b["id"],
                                                                         "name": b["name"], "input": {}}}))
                events.append(("content_block_delta", {"type": "content_block_delta", "index": i,
                                                       "delta": {"type": "input_json_delta",
                                                                 "partial_json": json.dumps(b["input"])}}))
            events.append(("content_block_stop", {"type": "content_block_stop", "index": i}))
        events.append(("message_delta", {"type": "message_delta",
                                         "delta": {"stop_reason": stop, "stop_sequence": None},
                                         "usage": {"output_tokens": USAGE["output_tokens"]}}))
        events.append(("message_stop", {"type": "message_stop"}))
        self.reply_events("".join("event: %s\ndata: %s\n\n" % (e, json.dumps(d)) for e, d in events))


def main():
    standin.serve(Handler)


if __name__ == "__main__":
    main()
