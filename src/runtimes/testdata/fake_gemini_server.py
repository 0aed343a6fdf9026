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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standin  # noqa: E402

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


def plan(body, cwd):
    """The parts of the next model message."""
    tools = declared_tools(body)
    if "read_file" not in tools or "run_shell_command" not in tools:
        cfg = body.get("generationConfig") or {}
        if cfg.get("responseMimeType") == "application/json":
            # The program's own side questions (how hard the task is, who
            # speaks next, and the like): an answer of the asked shape.
            return [{"text": json.dumps(standin.sample(cfg.get("responseJsonSchema") or cfg.get("responseSchema") or {}))}]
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


class Handler(standin.Handler):
    def do_GET(self):
        self.reply(200, "application/json", b"{}")

    def do_POST(self):
        body = self.read_body()
        path = self.path.split("?")[0]
        if path.endswith(":countTokens"):
            return self.reply(200, "application/json", b'{"totalTokens": 100}')
        if self.key_rejected():
            return self.reply(400, "application/json", json.dumps({"error": {
                "code": 400, "message": "API key not valid. Please pass a valid API key.",
                "status": "INVALID_ARGUMENT"}}).encode())
        model = path.rsplit("/", 1)[-1].split(":")[0]
        parts = plan(body, Handler.cwd)
        message = {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP",
                                   "index": 0}],
                   "usageMetadata": USAGE, "modelVersion": model, "responseId": "resp_rec"}
        if path.endswith(":streamGenerateContent"):
            return self.reply_events("data: %s\r\n\r\n" % json.dumps(message))
        if path.endswith(":generateContent"):
            return self.reply(200, "application/json", json.dumps(message).encode())
        self.reply(404, "application/json", b'{"error": {"code": 404, "message": "not here"}}')


def main():
    standin.serve(Handler)


if __name__ == "__main__":
    main()
