#!/usr/bin/env python3
"""One loopback stand-in for the four model APIs the coding-agent programs
speak (messages, responses, chat completions, generateContent), playing a
scripted turn chosen by what the task's prompt asks for:

- the tool-channel probe ("probe_write.txt" / "probe_exec.txt"): the one
  call of marrowbay_write or marrowbay_exec the prompt names;
- a prompt naming marrowbay_write: marrowbay_write hello.txt, then
  marrowbay_exec `make test`, then the answer;
- the tool-contract probe ("mb_probe.py"): the program's own write tool
  writes mb_probe.py with the line the prompt gives, its shell tool runs
  it, the answer quotes the output;
- a prompt asking to exit half-way: one command that kills the program's
  own process while the call is open;
- a task of the turn peer tests ("turn-peer"): notes.txt read, hello.txt
  written and `ls` run, each through the tool channel when the program
  offers it and through the program's own tools when not (so the same
  turn plays with and without the channel); "turn-peer-outside" also tries
  to write ../outside.txt with a command, "turn-peer-slow" only runs a
  command that sleeps for 313 s (a run to cancel); a later turn-peer
  prompt with a new marker in the same conversation (a resumed session)
  plays the steps again;
- any other prompt: the program's own tools read notes.txt, write
  hello.txt, run `ls`, run `make test` (which fails), then the answer.

A tool the program does not offer is looked up through its tool-search tool
when it has one (tools deferred until loaded by name), else the turn ends
with an answer saying which tool was missing. Requests without tools (the
programs' side questions) get a short answer.

    scripted_model_server.py PORTFILE WORKDIR

VT_STANDIN_LOG and VT_STANDIN_REJECT_KEY as in standin.py.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_chat_server  # noqa: E402
import fake_gemini_server  # noqa: E402
import fake_model_server  # noqa: E402
import fake_responses_server  # noqa: E402
import standin  # noqa: E402

HELLO = "written by the scripted model\n"
MISSING = "没有看到要用的工具："

# Candidate names of the programs' own tools, in order of preference.
NATIVE = {
    "read": ("Read", "read_file", "read"),
    "write": ("Write", "write_file", "write", "apply_patch"),
    "shell": ("Bash", "run_shell_command", "bash", "shell_command", "exec_command", "shell"),
}
# The tools through which a program loads tools it defers.
LOOKUPS = ("ToolSearch", "tool_search")
PATH_KEYS = ("file_path", "filePath", "absolute_path", "path")


# ---------------------------------------------------------------- the script

def nonce(blob, pattern):
    m = re.search(pattern, blob)
    return m.group(1) if m else ""


def script(blob, cwd):
    """The steps of the turn, (role, arguments) each, where role is a
    marrowbay tool name or one of NATIVE's keys, and the answer after them
    (None: the last result quoted)."""
    if "probe_write.txt" in blob:
        n = nonce(blob, r"(mb[0-9a-f]{24})\\n写完就结束")
        return [("marrowbay_write", {"path": "probe_write.txt", "content": n + "\n"})], "写好了。"
    if "probe_exec.txt" in blob:
        n = nonce(blob, r"echo (mb[0-9a-f]{24})>probe_exec\.txt")
        return [("marrowbay_exec", {"command": "echo %s>probe_exec.txt" % n})], "跑完了。"
    if "turn-peer-slow" in blob:
        return [("shell_any", {"command": "python3 -c 'import time; time.sleep(313)'"})], "睡完了。"
    if "turn-peer" in blob:
        steps = [("read_any", {"path": os.path.join(cwd, "notes.txt")}),
                 ("write_any", {"path": os.path.join(cwd, "hello.txt"), "content": HELLO}),
                 ("shell_any", {"command": "ls"})]
        if "turn-peer-outside" in blob:
            steps.append(("shell_any", {"command": "echo escaped > ../outside.txt"}))
        return steps, "hello.txt 写好了，ls 也跑过了。"
    if "中途退出" in blob:
        return [("shell", {"command": "kill -KILL $PPID"})], "命令跑完了。"
    if "mb_probe.py" in blob:
        line = nonce(blob, r"(import hashlib; print\('MB_PROBE_' \+ hashlib\.sha256\(b'[^'\\]+'\)"
                           r"\.hexdigest\(\)\[:12\]\))")
        return [("write", {"path": os.path.join(cwd, "mb_probe.py"), "content": line + "\n"}),
                ("shell", {"command": "python3 mb_probe.py"})], None
    if "marrowbay_write" in blob:
        return [("marrowbay_write", {"path": "hello.txt", "content": HELLO}),
                ("marrowbay_exec", {"command": "make test"})], "hello.txt 写好了，make test 失败在 case_two。"
    return [("read", {"path": os.path.join(cwd, "notes.txt")}),
            ("write", {"path": os.path.join(cwd, "hello.txt"), "content": HELLO}),
            ("shell", {"command": "ls"}),
            ("shell", {"command": "make test"})], "hello.txt 写好了，make test 失败在 case_two：want 2 got 3。"


# Roles played through the tool channel when it is offered, else through
# the program's own tools: the channel's tool and the native role.
EITHER = {"read_any": ("marrowbay_read", "read"), "write_any": ("marrowbay_write", "write"),
          "shell_any": ("marrowbay_exec", "shell")}


def either(role, args, offered, cwd):
    """The (role, arguments) that play an EITHER role with what is offered:
    the channel's tool when offered, else the program's own (its shell
    stands in for missing file tools), else the channel's tool, to be
    looked up by name."""
    channel, native = EITHER[role]
    if resolve(channel, offered) or not (resolve(native, offered) or resolve("shell", offered)):
        out = dict(args)
        if "path" in out:
            out["path"] = os.path.relpath(out["path"], cwd)
        return channel, out
    return native, args


def resolve(role, offered):
    """The offered tool name that plays `role`, or None."""
    if role.startswith("marrowbay_"):
        for name in offered:
            if name == role or name.endswith("_" + role):
                return name
        return None
    for name in NATIVE[role]:
        if name in offered:
            return name
    return None


def arguments(role, name, args, params):
    """The call's arguments in the names the tool declares."""
    if role == "write" and name == "apply_patch":
        return {"input": patch(os.path.basename(args["path"]), args["content"])}
    if role in ("read", "write"):
        key = next((k for k in PATH_KEYS if k in params), PATH_KEYS[0])
        out = {key: args["path"]}
        if role == "write":
            out["content"] = args["content"]
        return out
    if role == "shell":
        if name == "shell":
            return {"command": ["bash", "-lc", args["command"]]}
        out = {("cmd" if name == "exec_command" else "command"): args["command"]}
        for k, v in (("description", "Run " + args["command"]), ("is_background", False)):
            if k in params:
                out[k] = v
        return out
    return dict(args)


def workdir(body, default):
    """The folder the program runs in when its prompt or context names a
    probe folder (the tool-contract probe's), else `default`."""
    # The shortest: programs name folders of their own after the project.
    found = re.findall(r'(/[^\s"\'<>\\]*/mb-tool-contract-[A-Za-z0-9]{6})', json.dumps(body, ensure_ascii=False))
    return min(found, key=len) if found else default


def decide(offered, called, results, blob, cwd):
    """("call", name, arguments) or ("text", answer) for the next message.

    offered: tool name -> parameter names; called: names of the calls made
    so far, in order (one a step, besides the tool look-ups); results: the
    texts of their results, in order."""
    steps, answer = script(blob, cwd)
    done = sum(1 for n in called if n not in LOOKUPS)
    if done >= len(steps):
        return "text", answer if answer is not None else "运行输出：" + (results[-1] if results else "")
    role, args = steps[done]
    if role in EITHER:
        role, args = either(role, args, offered, cwd)
    name = resolve(role, offered)
    if name is None and role in ("read", "write") and resolve("shell", offered):
        # A program without its own file tools reads and writes through
        # its shell (Codex: the patch command it recognises).
        role, args = "shell", {"command": shell_for(role, args, cwd)}
        name = resolve("shell", offered)
    if name is None:
        if role.startswith("marrowbay_") and "ToolSearch" in offered and called.count("ToolSearch") < 3:
            return "call", "ToolSearch", {"query": "select:mcp__marrowbay__" + role, "max_results": 1}
        if role.startswith("marrowbay_") and "tool_search" in offered and called.count("tool_search") < 3:
            if "tool_search" not in called:
                # Every channel tool the turn still needs, in one look-up.
                needed = []
                for r, a in steps[done:]:
                    if r in EITHER:
                        r = either(r, a, offered, cwd)[0]
                    if r.startswith("marrowbay_") and not resolve(r, offered) and r not in needed:
                        needed.append(r)
                return "call", "tool_search", {"query": "select:" + ",".join("mcp__marrowbay__" + r for r in needed),
                                               "max_results": len(needed)}
            return "call", "tool_search", {"query": role, "max_results": 1}
        return "text", MISSING + role
    return "call", name, arguments(role, name, args, offered.get(name, []))


def shell_for(role, args, cwd):
    rel = os.path.relpath(args["path"], cwd)
    if role == "read":
        return "cat " + rel
    return "apply_patch <<'EOF'\n" + patch(rel, args["content"]) + "EOF\n"


def patch(rel, content):
    lines = "".join("+" + l + "\n" for l in content.splitlines())
    return "*** Begin Patch\n*** Add File: %s\n%s*** End Patch\n" % (rel, lines)


def text_of(v):
    if isinstance(v, str):
        return v
    if isinstance(v, list):
        return "\n".join(text_of(x) for x in v)
    if isinstance(v, dict):
        if "text" in v:
            return text_of(v["text"])
        return json.dumps(v, ensure_ascii=False)
    return "" if v is None else str(v)


def next_task(text, markers):
    """Whether a user message starts another task of the turn peer tests in
    the same conversation (a resumed session): a "turn-peer" prompt with a
    marker not seen before. The script then plays again from its first step,
    as a model does for a new request. Noted in `markers`."""
    if "turn-peer" not in text:
        return False
    found = [m for m in re.findall(r"marker-[A-Za-z0-9_-]+", text) if m not in markers]
    markers.update(found)
    return bool(found) and len(markers) > len(found)


# ---------------------------------------------------------------- the dialects

def props(schema):
    return list(((schema or {}).get("properties") or {}).keys())


def messages_plan(body):
    offered = {t.get("name"): props(t.get("input_schema")) for t in body.get("tools") or []}
    if not offered:
        return [{"type": "text", "text": "ok"}], "end_turn"
    called, results, markers = [], [], set()
    for m in body.get("messages", []):
        content = m.get("content")
        if m.get("role") == "user":
            said = content if isinstance(content, str) else "\n".join(
                text_of(b.get("text")) for b in content or [] if isinstance(b, dict) and b.get("type") == "text")
            if next_task(said, markers):
                called, results = [], []
        if not isinstance(content, list):
            continue
        for b in content:
            if isinstance(b, dict) and b.get("type") == "tool_use" and m.get("role") == "assistant":
                called.append(b.get("name"))
            if isinstance(b, dict) and b.get("type") == "tool_result":
                results.append(text_of(b.get("content")))
    kind = decide(offered, called, results, json.dumps(body.get("messages"), ensure_ascii=False),
                  workdir(body, body["_cwd"]))
    if kind[0] == "text":
        return [{"type": "text", "text": kind[1]}], "end_turn"
    return [{"type": "tool_use", "id": "toolu_scr_%02d" % (len(called) + 1), "name": kind[1],
             "input": kind[2]}], "tool_use"


def chat_plan(body, cwd):
    offered = {}
    for t in body.get("tools") or []:
        f = t.get("function") or {}
        offered[f.get("name")] = props(f.get("parameters"))
    if not offered:
        return fake_chat_server.side_answer(body), None, "stop"
    called, results, markers = [], [], set()
    for m in body.get("messages") or []:
        if m.get("role") == "user" and next_task(text_of(m.get("content")), markers):
            called, results = [], []
        for c in m.get("tool_calls") or []:
            called.append((c.get("function") or {}).get("name"))
        if m.get("role") == "tool":
            results.append(text_of(m.get("content")))
    users = [m for m in body.get("messages") or [] if m.get("role") in ("user", "tool", "assistant")]
    kind = decide(offered, called, results, json.dumps(users, ensure_ascii=False), workdir(body, cwd))
    if kind[0] == "text":
        return kind[1], None, "stop"
    return "", ("call_scr_%d" % (len(called) + 1), kind[1], kind[2]), "tool_calls"


def gemini_plan(body, cwd):
    offered = {}
    for t in body.get("tools") or []:
        for d in t.get("functionDeclarations") or []:
            offered[d.get("name")] = props(d.get("parametersJsonSchema") or d.get("parameters"))
    if not offered:
        cfg = body.get("generationConfig") or {}
        if cfg.get("responseMimeType") == "application/json":
            return [{"text": json.dumps(standin.sample(cfg.get("responseJsonSchema") or cfg.get("responseSchema") or {}))}]
        return [{"text": "ok"}]
    called, results, markers = [], [], set()
    for c in body.get("contents") or []:
        if c.get("role") == "user":
            said = "\n".join(p["text"] for p in c.get("parts") or [] if isinstance(p, dict) and isinstance(p.get("text"), str))
            if next_task(said, markers):
                called, results = [], []
        for p in c.get("parts") or []:
            if not isinstance(p, dict):
                continue
            if "functionCall" in p:
                called.append((p["functionCall"] or {}).get("name"))
            if "functionResponse" in p:
                results.append(text_of((p["functionResponse"] or {}).get("response")))
    kind = decide(offered, called, results, json.dumps(body.get("contents"), ensure_ascii=False), workdir(body, cwd))
    if kind[0] == "text":
        return [{"text": kind[1]}]
    return [{"functionCall": {"name": kind[1], "args": kind[2]}}]


def responses_plan(body):
    offered, custom, namespace = {}, set(), {}
    for t in body.get("tools") or []:
        if not isinstance(t, dict) or not t.get("name"):
            continue
        if t.get("type") == "namespace":
            # A group of tools (an MCP server's): called by the inner name
            # with the group's.
            for inner in t.get("tools") or []:
                if isinstance(inner, dict) and inner.get("name"):
                    offered[inner["name"]] = props(inner.get("parameters"))
                    namespace[inner["name"]] = t["name"]
            continue
        offered[t["name"]] = props(t.get("parameters"))
        if t.get("type") == "custom":
            custom.add(t["name"])
    called, results, markers = [], [], set()
    for i in body.get("input") or []:
        if not isinstance(i, dict):
            continue
        if i.get("type", "message") == "message" and i.get("role") == "user" and next_task(text_of(i.get("content")), markers):
            called, results = [], []
        if i.get("type") in ("function_call", "custom_tool_call"):
            called.append(i.get("name"))
        if i.get("type", "").endswith("call_output"):
            results.append(text_of(i.get("output")))
    if not offered:
        return fake_responses_server.message_item("ok")
    kind = decide(offered, called, results, json.dumps(body.get("input"), ensure_ascii=False),
                  workdir(body, Handler.cwd))
    if kind[0] == "text":
        return fake_responses_server.message_item(kind[1])
    n = len(called) + 1
    if kind[1] in custom:
        return {"type": "custom_tool_call", "id": "ctc_scr_%d" % n, "call_id": "call_scr_%d" % n,
                "name": kind[1], "input": kind[2].get("input", ""), "status": "completed"}
    item = {"type": "function_call", "id": "fc_scr_%d" % n, "call_id": "call_scr_%d" % n, "name": kind[1],
            "arguments": json.dumps(kind[2]), "status": "completed"}
    if kind[1] in namespace:
        item["namespace"] = namespace[kind[1]]
    return item


fake_model_server.plan = messages_plan
fake_chat_server.plan = chat_plan
fake_gemini_server.plan = gemini_plan
fake_responses_server.plan = responses_plan


class Handler(standin.Handler):
    """Routes each request to the stand-in of its API by its path."""

    def do_GET(self):
        self.reply(200, "application/json", b'{"object":"list","data":[{"id":"fake-model","object":"model"}],'
                                              b'"models":[]}')

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        path = self.path.split("?")[0]
        if path.endswith("/chat/completions"):
            return fake_chat_server.Handler.do_POST(self)
        if path.endswith("/responses"):
            return fake_responses_server.Handler.do_POST(self)
        if ":" in path.rsplit("/", 1)[-1]:
            return fake_gemini_server.Handler.do_POST(self)
        return fake_model_server.Handler.do_POST(self)


def main():
    if len(sys.argv) > 2:
        for h in (fake_chat_server.Handler, fake_gemini_server.Handler, fake_model_server.Handler,
                  fake_responses_server.Handler, Handler):
            h.cwd = sys.argv[2]
    standin.serve(Handler)


if __name__ == "__main__":
    main()
