#!/usr/bin/env python3
"""A small stand-in for a chat-completions-style model API on loopback, for
recording the output streams of a real coding-agent program offline.

POST .../chat/completions is answered as server-sent events when the request
asks to stream, else as one JSON object. A request that offers a file-reading
and a shell tool (by the names the programs give them) plays a fixed turn:
read notes.txt, run `make test`, then answer. Any other request (the program's own side questions) gets a short
answer, as JSON of the asked shape when the request asks for JSON.

    fake_chat_server.py PORTFILE WORKDIR

With VT_STANDIN_LOG set, every request is appended to that file as one JSON
line (path and body).
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402

ANSWER = "notes.txt 读过了，make test 失败在 case_two，已记录。"
USAGE = {"prompt_tokens": 1200, "completion_tokens": 30, "total_tokens": 1230,
         "prompt_tokens_details": {"cached_tokens": 400}}


def declared_tools(body):
    """Tool name to its parameter names."""
    out = {}
    for t in body.get("tools") or []:
        f = t.get("function") or {}
        out[f.get("name")] = list(((f.get("parameters") or {}).get("properties") or {}).keys())
    return out


def last_tool_result(body):
    """The tool name that the latest tool message answers, or None."""
    names = {}
    last = None
    for m in body.get("messages") or []:
        for c in m.get("tool_calls") or []:
            names[c.get("id")] = (c.get("function") or {}).get("name")
        if m.get("role") == "tool":
            last = names.get(m.get("tool_call_id"), "?")
    return last


def pick(params, *names):
    for n in names:
        if n in params:
            return n
    return params[0] if params else names[0]


READ_TOOLS = ("read_file", "read")
SHELL_TOOLS = ("run_shell_command", "bash", "shell")


def first_of(tools, names):
    for n in names:
        if n in tools:
            return n
    return None


def side_answer(body):
    """A short answer to one of the program's side questions, as JSON of the
    asked shape when the request asks for JSON."""
    fmt = body.get("response_format") or {}
    if fmt.get("type") == "json_schema":
        return json.dumps(standin.sample((fmt.get("json_schema") or {}).get("schema") or {}))
    if fmt.get("type") == "json_object":
        return "{}"
    return "ok"


def plan(body, cwd):
    """(text, tool call or None, finish reason) of the next assistant message."""
    tools = declared_tools(body)
    read, shell = first_of(tools, READ_TOOLS), first_of(tools, SHELL_TOOLS)
    if read is None or shell is None:
        return side_answer(body), None, "stop"
    done = last_tool_result(body)
    if done is None:
        key = pick(tools[read], "absolute_path", "file_path", "filePath", "path")
        return "先读一下 notes.txt。", ("call_rec_1", read, {key: os.path.join(cwd, "notes.txt")}), "tool_calls"
    if done == read:
        args = {"command": "make test", "description": "Run the tests", "is_background": False}
        args = {k: v for k, v in args.items() if k in tools[shell]}
        return "", ("call_rec_2", shell, args), "tool_calls"
    return ANSWER, None, "stop"


class Handler(standin.Handler):
    def do_GET(self):
        self.reply(200, "application/json", b'{"object":"list","data":[{"id":"fake-model","object":"model"}]}')

    def do_POST(self):
        body = self.read_body()
        if not self.path.split("?")[0].endswith("/chat/completions"):
            return self.reply(404, "application/json", b'{"error":{"message":"not here"}}')
        model = body.get("model", "fake-model")
        text, call, finish = plan(body, Handler.cwd)
        created = int(time.time())
        if not body.get("stream"):
            msg = {"role": "assistant", "content": text or None}
            if call:
                msg["tool_calls"] = [{"id": call[0], "type": "function",
                                      "function": {"name": call[1], "arguments": json.dumps(call[2])}}]
            obj = {"id": "chatcmpl-rec", "object": "chat.completion", "created": created, "model": model,
                   "choices": [{"index": 0, "message": msg, "finish_reason": finish}], "usage": USAGE}
            return self.reply(200, "application/json", json.dumps(obj).encode())

        def chunk(delta, finish_reason=None, usage=None):
            c = {"id": "chatcmpl-rec", "object": "chat.completion.chunk", "created": created, "model": model,
                 "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}
            if usage is not None:
                c["usage"] = usage
            return c

        chunks = [chunk({"role": "assistant", "content": ""})]
        if text:
            chunks.append(chunk({"content": text}))
        if call:
            chunks.append(chunk({"tool_calls": [{"index": 0, "id": call[0], "type": "function",
                                                 "function": {"name": call[1], "arguments": ""}}]}))
            chunks.append(chunk({"tool_calls": [{"index": 0, "function": {"arguments": json.dumps(call[2])}}]}))
        chunks.append(chunk({}, finish))
        chunks.append({"id": "chatcmpl-rec", "object": "chat.completion.chunk", "created": created, "model": model,
                       "choices": [], "usage": USAGE})
        data = "".join("data: %s\n\n" % json.dumps(c) for c in chunks) + "data: [DONE]\n\n"
        self.reply_events(data)


def main():
    standin.serve(Handler)


if __name__ == "__main__":
    main()
