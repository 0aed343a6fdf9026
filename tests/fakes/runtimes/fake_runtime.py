#!/usr/bin/env python3
"""Stand-in for the coding-agent programs that vantrel drives, for tests.

Each program name (claude, codex, gemini, agy, qwen, opencode, kimi, mimo,
pi, omp, codebuddy, cbc) has a tiny entry file in this folder that calls
main() with its name. The driver answers like the real program would:

  * --version / -v         a version line
  * --help / -h            a help text naming the flags the agent passes
  * the status subcommands that the health test runs (auth status, login
    status, models, provider list, auth check)
  * anything else          one turn, replayed from a scenario

Environment:
  VT_FAKE_SCENARIO    built-in scenario name, or the path of a scenario
                      file (JSON); default "ok"
  VT_FAKE_SCENARIO_<PROGRAM>  the same for one program only (e.g.
                      VT_FAKE_SCENARIO_CLAUDE); wins over VT_FAKE_SCENARIO
  VT_FAKE_RECORD      file to which every invocation appends one JSON line:
                      program, argv, cwd, pid, ppid, env, stdin
  VT_FAKE_ANSWER      the final answer of a successful turn
  VT_FAKE_SESSION     the session id of a new session
  VT_FAKE_VERSION     the version line printed for --version
  VT_FAKE_EXIT        overrides the exit code of a turn
  VT_FAKE_DELAY       seconds between lines of the "slow" scenario
  VT_FAKE_PID_FILE    where the "grandchild" scenarios write the pid
  VT_FAKE_WRITE       a path, relative to the working folder, that a
                      successful turn writes (a file change to observe)

See README.md for the scenario file format.
"""

import base64
import json
import os
import signal
import sys
import time

# ---------------------------------------------------------------------------
# Programs

# Per program: the registry kind it stands for, its version line, how it
# takes the prompt, and which output family it prints.
PROGRAMS = {
    "claude": dict(kind="claude", version="2.1.231 (Claude Code)", prompt="stdin", family="claude"),
    "codex": dict(kind="codex", version="codex-cli 0.147.0", prompt="stdin", family="codex"),
    "gemini": dict(kind="gemini", version="0.55.1", prompt="flag", family="gemini"),
    "agy": dict(kind="agy", version="1.1.12", prompt="stdin", family="agy"),
    "qwen": dict(kind="qwen", version="0.21.11", prompt="stdin", family="qwen"),
    "codebuddy": dict(kind="codebuddy", version="2.135.0", prompt="dashdash", family="codebuddy"),
    "cbc": dict(kind="codebuddy", version="2.135.0", prompt="dashdash", family="codebuddy"),
    "opencode": dict(kind="opencode", version="1.18.18", prompt="dashdash", family="opencode"),
    "mimo": dict(kind="mimo", version="0.1.12", prompt="dashdash", family="opencode"),
    "kimi": dict(kind="kimi", version="kimi, version 0.36.0", prompt="flag", family="kimi"),
    "pi": dict(kind="pi", version="0.84.1", prompt="positional", family="plain"),
    "omp": dict(kind="ohmypi", version="omp/17.3.0", prompt="positional", family="plain"),
}

# Exit code of the driver's own usage faults (unknown scenario, bad file).
EXIT_FAKE_MISUSE = 96

DEFAULT_BIG_LINE = 4 * 1024 * 1024 + 1024
INVALID_UTF8 = b"\xff\xfe bad \xc3\x28 bytes \xed\xa0\x80 end"


def die(program, msg):
    sys.stderr.write("fake %s: %s\n" % (program, msg))
    sys.stderr.flush()
    os._exit(EXIT_FAKE_MISUSE)


# ---------------------------------------------------------------------------
# Argument reading

def split_dashdash(args):
    """Options before a lone "--", and what follows it."""
    if "--" in args:
        i = args.index("--")
        return args[:i], args[i + 1:]
    return list(args), []


def opt_value(opts, *names):
    """Value of the first of names, as "--name value" or "--name=value"."""
    for i, a in enumerate(opts):
        for n in names:
            if a == n and i + 1 < len(opts):
                return opts[i + 1]
            if a.startswith(n + "="):
                return a[len(n) + 1:]
    return None


class Call:
    """What one invocation asked for."""

    def __init__(self, program, args):
        self.program = program
        self.info = PROGRAMS[program]
        self.family = self.info["family"]
        self.args = args
        self.opts, self.rest = split_dashdash(args)
        self.stream = False
        self.resume = None
        self.prompt_arg = None
        f = self.family
        o = self.opts
        if f in ("claude", "codebuddy"):
            self.stream = opt_value(o, "--output-format") == "stream-json"
            self.resume = opt_value(o, "--resume", "-r")
        elif f == "qwen":
            self.stream = opt_value(o, "--output-format", "-o") == "stream-json"
            self.resume = opt_value(o, "--resume", "-r")
            self.prompt_arg = opt_value(o, "--prompt", "-p")
        elif f == "codex":
            self.stream = True
            if "resume" in o:
                i = o.index("resume")
                if i + 1 < len(o):
                    self.resume = o[i + 1]
        elif f == "gemini":
            self.resume = opt_value(o, "--resume", "-r")
            self.prompt_arg = opt_value(o, "--prompt", "-p")
        elif f == "agy":
            self.resume = opt_value(o, "--conversation")
        elif f == "kimi":
            self.stream = opt_value(o, "--output-format") == "stream-json"
            self.resume = opt_value(o, "--session", "-S")
            self.prompt_arg = opt_value(o, "--prompt", "-p")
        elif f == "opencode":
            self.stream = True
            self.resume = opt_value(o, "--session", "-s")
        if self.info["prompt"] == "dashdash" and self.rest:
            self.prompt_arg = " ".join(self.rest)
        if self.info["prompt"] == "positional" and o and not o[-1].startswith("-"):
            self.prompt_arg = o[-1]

    def wants(self, *flags):
        return any(a in flags for a in self.opts)


# ---------------------------------------------------------------------------
# Canned output: helpers that build steps

def out(value, **kw):
    step = dict(kw)
    if isinstance(value, (dict, list)):
        step["out_json"] = value
    else:
        step["out"] = value
    return step


def err(text, **kw):
    step = dict(kw)
    step["err"] = text
    return step


class Ctx:
    def __init__(self, call, cwd):
        self.call = call
        self.cwd = cwd
        self.probe = False  # a version, help or status call rather than a turn
        self.answer = os.environ.get("VT_FAKE_ANSWER") or ("fake %s: task done" % call.program)
        default_session = {
            "codex": "019b1c2e-7f3a-7c10-9d2e-5a4b3c2d1e0f",
            "agy": "conv-fake-0001",
            "opencode": "ses_fake0001",
        }.get(call.family, "sess-fake-0001")
        self.new_session = os.environ.get("VT_FAKE_SESSION") or default_session
        self.session = call.resume or self.new_session
        self.notes = os.path.join(cwd, "notes.txt")


# Claude-format events, shared by claude, qwen and codebuddy.
def claude_events(ctx, read_tool, shell_tool, usage, cost):
    s = ctx.session
    ev = [
        {"type": "system", "subtype": "init", "session_id": s, "cwd": ctx.cwd,
         "model": "fake-model", "tools": [read_tool, shell_tool]},
        {"type": "assistant", "session_id": s, "message": {
            "id": "msg_01", "role": "assistant",
            "content": [{"type": "text", "text": "先看一下 notes.txt，\n  再跑测试。"}],
            "usage": {"input_tokens": 40, "cache_read_input_tokens": 6000, "output_tokens": 12}}},
        {"type": "assistant", "session_id": s, "message": {
            "id": "msg_02", "role": "assistant",
            "content": [{"type": "tool_use", "id": "toolu_01", "name": read_tool,
                         "input": {"file_path": ctx.notes}}],
            "usage": {"input_tokens": 20, "cache_read_input_tokens": 7000, "output_tokens": 30}}},
        {"type": "user", "session_id": s, "message": {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_01", "content": "hello from notes"}]}},
        {"type": "assistant", "session_id": s, "message": {
            "id": "msg_03", "role": "assistant",
            "content": [{"type": "tool_use", "id": "toolu_02", "name": shell_tool,
                         "input": {"command": "go test ./..."}}],
            "usage": {"input_tokens": 20, "cache_read_input_tokens": 8000, "output_tokens": 25}}},
        {"type": "user", "session_id": s, "message": {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_02", "is_error": False,
             "content": [{"type": "text", "text": "ok  \texample.com/app\t0.012s"}]}]}},
        {"type": "assistant", "session_id": s, "message": {
            "id": "msg_04", "role": "assistant",
            "content": [{"type": "text", "text": ctx.answer}],
            "usage": {"input_tokens": 10, "cache_read_input_tokens": 8000, "output_tokens": 40}}},
        claude_result(ctx, result=ctx.answer, usage=usage, cost=cost),
    ]
    return ev


def claude_result(ctx, result="", is_error=False, subtype="success", usage=None, cost=0.0, **extra):
    r = {"type": "result", "subtype": subtype, "is_error": is_error, "duration_ms": 4210,
         "num_turns": 3, "result": result, "session_id": ctx.session}
    if cost:
        r["total_cost_usd"] = cost
    r["usage"] = usage or {"input_tokens": 0, "cache_creation_input_tokens": 0,
                           "cache_read_input_tokens": 0, "output_tokens": 0}
    r.update(extra)
    return r


CLAUDE_USAGE = {"input_tokens": 1200, "cache_creation_input_tokens": 300,
                "cache_read_input_tokens": 8000, "output_tokens": 250}
# Qwen counts cache reads inside input_tokens.
QWEN_USAGE = {"input_tokens": 9200, "cache_creation_input_tokens": 0,
              "cache_read_input_tokens": 8000, "output_tokens": 250}


def claude_family_turn(ctx, ok_result=None, failure=None):
    """Steps of a claude-format program: a stream or one final object."""
    call = ctx.call
    if call.family == "qwen":
        tools, usage, cost = ("read_file", "run_shell_command"), QWEN_USAGE, 0.0
    elif call.family == "codebuddy":
        tools, usage, cost = ("Read", "Bash"), CLAUDE_USAGE, 0.0
    else:
        tools, usage, cost = ("Read", "Bash"), CLAUDE_USAGE, 0.0421
    if failure is None:
        events = claude_events(ctx, tools[0], tools[1], usage, cost)
    else:
        events = [claude_events(ctx, tools[0], tools[1], usage, cost)[0]] + failure
    if call.stream:
        return [out(e) for e in events]
    if call.family == "qwen":
        # The whole-output form of qwen is one JSON array of the events.
        return [out(json.dumps(events, ensure_ascii=False, indent=2))]
    return [out(events[-1])]


def codex_turn(ctx):
    item_cmd = {"id": "item_1", "type": "command_execution",
                "command": "/bin/bash -lc 'npm test'", "aggregated_output": "", "status": "in_progress"}
    done_cmd = dict(item_cmd, aggregated_output="  3 passing (12ms)\n", exit_code=0, status="completed")
    change = {"id": "item_2", "type": "file_change", "status": "in_progress",
              "changes": [{"path": os.path.join(ctx.cwd, "src", "app.js"), "kind": "update"}]}
    return [
        out({"type": "thread.started", "thread_id": ctx.session}),
        out({"type": "turn.started"}),
        out({"type": "item.completed", "item": {"id": "item_0", "type": "reasoning",
                                                "text": "**Checking the tests**"}}),
        out({"type": "item.started", "item": item_cmd}),
        out({"type": "item.completed", "item": done_cmd}),
        out({"type": "item.started", "item": change}),
        out({"type": "item.completed", "item": dict(change, status="completed")}),
        out({"type": "item.completed", "item": {"id": "item_3", "type": "agent_message",
                                                "text": ctx.answer}}),
        out({"type": "turn.completed", "usage": {"input_tokens": 2400, "cached_input_tokens": 1800,
                                                 "output_tokens": 120}}),
    ]


def codex_failure(ctx, message):
    return [
        out({"type": "thread.started", "thread_id": ctx.session}),
        out({"type": "turn.started"}),
        out({"type": "error", "message": message}),
        out({"type": "turn.failed", "error": {"message": message}}),
    ]


def gemini_turn(ctx):
    doc = {"session_id": ctx.session, "response": ctx.answer,
           "stats": {"models": {"gemini-fake": {"tokens": {"prompt": 1800, "candidates": 90}}}}}
    # The real program pretty-prints its answer over several lines.
    return [out(json.dumps(doc, ensure_ascii=False, indent=2))]


def agy_turn(ctx):
    return [out({"conversation_id": ctx.session, "status": "SUCCESS", "response": ctx.answer})]


def kimi_turn(ctx):
    return [
        out({"role": "assistant", "content": "",
             "tool_calls": [{"id": "call_01", "type": "function", "function": {
                 "name": "Shell", "arguments": json.dumps({"command": "pytest -q"})}}]}),
        out({"role": "tool", "tool_call_id": "call_01", "content": "3 passed in 0.02s"}),
        out({"role": "assistant", "content": "",
             "tool_calls": [{"id": "call_02", "type": "function", "function": {
                 "name": "Write", "arguments": json.dumps({"file_path": "src/app.py", "content": "x"})}}]}),
        out({"role": "tool", "tool_call_id": "call_02", "content": "wrote src/app.py"}),
        out({"role": "assistant", "content": ctx.answer}),
        out({"role": "meta", "type": "session.resume_hint", "session_id": ctx.session}),
    ]


def opencode_turn(ctx):
    s = ctx.session

    def ev(kind, part):
        part = dict(part, sessionID=s, messageID="msg_fake01")
        return out({"type": kind, "timestamp": 1765700000000, "sessionID": s, "part": part})

    return [
        ev("step_start", {"id": "prt_01", "type": "step-start"}),
        ev("tool_use", {"id": "prt_02", "type": "tool", "tool": "read", "callID": "call_01",
                        "state": {"status": "completed", "input": {"filePath": ctx.notes},
                                  "output": "hello from notes", "metadata": {}}}),
        ev("tool_use", {"id": "prt_03", "type": "tool", "tool": "bash", "callID": "call_02",
                        "state": {"status": "completed", "input": {"command": "npm test"},
                                  "output": "3 passing", "metadata": {"exit": 0}}}),
        ev("text", {"id": "prt_04", "type": "text", "text": ctx.answer}),
        ev("step_finish", {"id": "prt_05", "type": "step-finish", "reason": "stop", "cost": 0.0042,
                           "tokens": {"total": 15230, "input": 1200, "output": 80, "reasoning": 10,
                                      "cache": {"write": 0, "read": 13940}}}),
    ]


def plain_turn(ctx):
    return [out(ctx.answer)]


def success_steps(ctx):
    f = ctx.call.family
    if f in ("claude", "qwen", "codebuddy"):
        return claude_family_turn(ctx)
    return {"codex": codex_turn, "gemini": gemini_turn, "agy": agy_turn, "kimi": kimi_turn,
            "opencode": opencode_turn, "plain": plain_turn}[f](ctx)


def failure_steps(ctx, what):
    """A failed turn: what = "auth", "quota" or "rate"; returns (steps, exit code)."""
    call, f = ctx.call, ctx.call.family
    if f == "claude":
        text = {"auth": "Invalid API key · Please run /login",
                "quota": "Claude AI usage limit reached|1765720800",
                "rate": "API Error: 429 rate_limit_error: Rate limit exceeded"}[what]
        extra = {}
        if what == "rate":
            extra = {"api_error_status": 429}
        res = claude_result(ctx, result=text, is_error=True, **extra)
        steps = claude_family_turn(ctx, failure=[res])
        if what == "rate" and call.stream:
            steps.insert(1, out({"type": "rate_limit_event", "session_id": ctx.session,
                                 "rate_limit_info": {"status": "rejected", "resetsAt": 1765720800,
                                                     "rateLimitType": "five_hour"}}))
        return steps, 1
    if f == "codebuddy":
        text = {"auth": "Authentication required. Please use /login",
                "quota": "You have reached your usage limit for this billing cycle",
                "rate": "429 Too Many Requests: rate limit exceeded"}[what]
        res = claude_result(ctx, result=text, is_error=True)
        return claude_family_turn(ctx, failure=[res]), 1
    if f == "qwen":
        if what == "auth":
            return [err("No auth type is selected. Please configure an auth type (e.g. via "
                        "settings.json or --auth-type) before running in non-interactive mode.")], 1
        text = {"quota": "[API Error: 403 insufficient_quota: You exceeded your current quota]",
                "rate": "[API Error: 429 Too Many Requests: rate limit exceeded]"}[what]
        res = claude_result(ctx, result=text, is_error=True, subtype="error_during_execution")
        return claude_family_turn(ctx, failure=[res]) + [err(text)], 1
    if f == "codex":
        text = {"auth": "unexpected status 401 Unauthorized: Missing bearer or basic authentication "
                        "in header; not logged in",
                "quota": "You've hit your usage limit. Upgrade to Pro or try again in 3 days 4 hours.",
                "rate": "stream error: exceeded retry limit, last status: 429 Too Many Requests; "
                        "rate limit reached"}[what]
        return codex_failure(ctx, text), 1
    if f == "gemini":
        text = {"auth": "IneligibleTierError: This account tier is no longer supported for Gemini "
                        "Code Assist. Please migrate.",
                "quota": "[API Error: 429 RESOURCE_EXHAUSTED] You exceeded your current quota.",
                "rate": "[API Error: 429 Too Many Requests] Rate limit exceeded."}[what]
        doc = {"session_id": ctx.session, "error": {"type": "Error", "message": text, "code": 1}}
        return [err(text), out(json.dumps(doc, ensure_ascii=False, indent=2))], 1
    if f == "agy":
        text = {"auth": "not signed in: run agy once to sign in",
                "quota": "RESOURCE_EXHAUSTED: you have reached your usage limit",
                "rate": "429 Too Many Requests: rate limit exceeded"}[what]
        return [out({"conversation_id": ctx.session, "status": "ERROR", "error": text})], 1
    if f == "kimi":
        text = {"auth": "No model configured. Run `kimi` and use /login to sign in.",
                "quota": "Error code: 403 - insufficient_quota: your credit balance is too low",
                "rate": "Error code: 429 - rate limit reached for requests"}[what]
        return [err(text)], 1
    if f == "opencode":
        text = {"auth": "ProviderAuthError: authentication required for provider anthropic; "
                        "run `opencode auth login`",
                "quota": "AI_APICallError: insufficient_quota: You exceeded your current quota",
                "rate": "AI_APICallError: 429 Too Many Requests: rate limit exceeded"}[what]
        return [out({"type": "error", "timestamp": 1765700000000, "sessionID": ctx.session,
                     "error": {"name": "APIError", "data": {"message": text}}}), err("Error: " + text)], 1
    # pi and omp print plain text.
    text = {"auth": "Error: no credentials configured for provider google (credentials_not_configured)",
            "quota": "Error: 429 quota exceeded: you have hit your usage limit",
            "rate": "Error: 429 rate limit exceeded, retry later"}[what]
    return [err(text)], 1


def help_rejection(ctx):
    f = ctx.call.family
    first = next((a for a in ctx.call.opts if a.startswith("-") and a not in ("--help", "-h")),
                 ctx.call.opts[0] if ctx.call.opts else "")
    if f == "claude":
        return "error: unknown option '--permission-mode'", 1
    if f == "codex":
        return ("error: unexpected argument '--ask-for-approval' found\n\n"
                "Usage: codex exec [OPTIONS] [PROMPT]\n\nFor more information, try '--help'."), 2
    if f == "gemini":
        return "Invalid values:\n  Argument: approval-mode\nError: invalid value for '--approval-mode'", 1
    if f == "qwen":
        return "Invalid approval mode: \"yolo\". Valid values are: plan, default, auto-edit, yolo", 1
    return "error: unknown option '%s'" % first, 1


# ---------------------------------------------------------------------------
# Help texts

def fmt_help(usage, intro, options, commands=()):
    lines = ["Usage: " + usage, "", intro, "", "Options:"]
    for flag, text in options:
        lines.append("  %-44s %s" % (flag, text))
    if commands:
        lines += ["", "Commands:"]
        for name, text in commands:
            lines.append("  %-44s %s" % (name, text))
    return "\n".join(lines)


CLAUDE_LIKE_OPTIONS = [
    ("-p, --print", "Print the answer and exit (for pipes)"),
    ("--output-format <format>", 'Output format with --print: "text", "json" or "stream-json"'),
    ("--input-format <format>", 'Input format with --print: "text" or "stream-json"'),
    ("--verbose", "Print every event (needed for stream-json)"),
    ("-r, --resume [sessionId]", "Resume a session by id"),
    ("-c, --continue", "Continue the most recent session"),
    ("--session-id <uuid>", "Use this session id"),
    ("--permission-mode <mode>", 'Permission mode: "default", "acceptEdits", "plan", "bypassPermissions"'),
    ("--dangerously-skip-permissions", "Approve every tool call without asking"),
    ("--allow-dangerously-skip-permissions", "Allow the switch above to be turned on later"),
    ("--allowedTools, --allowed-tools <tools...>", "Tool names to allow"),
    ("--disallowedTools, --disallowed-tools <tools...>", "Tool names to deny"),
    ("--mcp-config <configs...>", "Load MCP servers from JSON files"),
    ("--strict-mcp-config", "Use only the MCP servers of --mcp-config"),
    ("--append-system-prompt <prompt>", "Append text to the system prompt"),
    ("--append-system-prompt-file <file>", "Append a file to the system prompt"),
    ("--add-dir <directories...>", "More folders that tools may use"),
    ("--model <model>", "Model for this session"),
    ("-v, --version", "Print the version"),
    ("-h, --help", "Show this help"),
]


def help_text(program, family):
    if family == "claude":
        return fmt_help("claude [options] [command] [prompt]",
                        "Coding agent in your terminal. Interactive by default; -p prints and exits.",
                        CLAUDE_LIKE_OPTIONS,
                        [("auth", "Manage the login (auth status, auth login)"),
                         ("mcp", "Configure MCP servers")])
    if family == "codebuddy":
        opts = [o for o in CLAUDE_LIKE_OPTIONS if not o[0].startswith("--append-system-prompt-file")]
        opts += [("--subagent-permission-mode <mode>", "Permission mode of sub-agents"),
                 ("--acp", "Serve the agent client protocol"),
                 ("--acp-transport <transport>", "Transport of --acp")]
        return fmt_help(program + " [options] [--] [prompt]",
                        "Coding agent. Interactive by default; -p prints and exits.", opts)
    if family == "codex":
        return fmt_help("codex [OPTIONS] [PROMPT]\n       codex exec [OPTIONS] [PROMPT]",
                        "Coding agent. `codex exec` runs non-interactively.",
                        [("-c, --config <key=value>", "Override a configuration value (sandbox_mode, "
                                                      "approval_policy, mcp_servers.<name>.command, ...)"),
                         ("-m, --model <MODEL>", "Model the agent should use"),
                         ("-s, --sandbox <SANDBOX_MODE>", "read-only, workspace-write, danger-full-access"),
                         ("--dangerously-bypass-approvals-and-sandbox", "Skip every approval and the sandbox"),
                         ("--skip-git-repo-check", "Allow running outside a Git repository"),
                         ("--json", "Print events to stdout as JSON lines"),
                         ("-o, --output-last-message <FILE>", "Write the last message to a file"),
                         ("-V, --version", "Print version"),
                         ("-h, --help", "Print help")],
                        [("exec", "Run non-interactively (exec resume <SESSION_ID> resumes)"),
                         ("login", "Manage the login (login status)")])
    if family == "gemini":
        return fmt_help("gemini [options]", "Gemini command-line agent.",
                        [("-p, --prompt <text>", "Run one prompt without interaction"),
                         ("-i, --prompt-interactive <text>", "Run a prompt, then stay interactive"),
                         ("-o, --output-format <format>", '"text", "json" or "stream-json"'),
                         ("-r, --resume <session>", "Resume a session by id"),
                         ("-y, --yolo", "Approve every action"),
                         ("--approval-mode <mode>", '"default", "auto_edit" or "yolo"'),
                         ("--skip-trust", "Trust the current folder for this run"),
                         ("-v, --version", "Show version number"),
                         ("-h, --help", "Show help")])
    if family == "agy":
        return fmt_help("agy [options]", "Antigravity command-line agent.",
                        [("-p, --prompt <text>", "Run one prompt without interaction"),
                         ("--print <text>", "Run one prompt and print the answer"),
                         ("--output-format <format>", '"text" or "json"'),
                         ("--add-dir <dir>", "Folder the agent works in"),
                         ("--print-timeout <duration>", "Give up after this long (e.g. 31m0s)"),
                         ("--conversation <id>", "Resume a conversation by id"),
                         ("-c, --continue", "Continue the latest conversation"),
                         ("--mode <mode>", "Agent mode"),
                         ("--dangerously-skip-permissions", "Approve every tool call"),
                         ("-v, --version", "Print the version"),
                         ("-h, --help", "Show this help")],
                        [("models", "List the available models")])
    if family == "qwen":
        return fmt_help("qwen [options]", "Qwen command-line agent.",
                        [("-p, --prompt <text>", "Run one prompt without interaction"),
                         ("-i, --prompt-interactive <text>", "Run a prompt, then stay interactive"),
                         ("-o, --output-format <format>", '"text", "json" or "stream-json"'),
                         ("-r, --resume <session>", "Resume a session by id"),
                         ("--session-id <id>", "Use this session id"),
                         ("-c, --continue", "Continue the latest session"),
                         ("--approval-mode <mode>", '"plan", "default", "auto-edit" or "yolo"'),
                         ("-y, --yolo", "Approve every action"),
                         ("--auth-type <type>", "Authentication type"),
                         ("-v, --version", "Show version number"),
                         ("-h, --help", "Show help")])
    if family == "opencode":
        return fmt_help(program + " run [message..]", "Run the agent with a message.",
                        [("--format <format>", '"default" or "json"'),
                         ("--agent <agent>", "Agent to use (build, plan)"),
                         ("-s, --session <id>", "Session id to continue"),
                         ("-c, --continue", "Continue the last session"),
                         ("--fork", "Fork the session before continuing"),
                         ("--share", "Share the session"),
                         ("--dir <dir>", "Folder to run in"),
                         ("--attach <url>", "Attach to a running server"),
                         ("--command <cmd>", "Command to run"),
                         ("--auto", "Approve automatically")]
                        + ([("--dangerously-skip-permissions, --yolo", "Approve every action")]
                           if program == "mimo" else [])
                        + [("-v, --version", "Show version number"), ("-h, --help", "Show help")],
                        [("run", "Run with a message"), ("auth", "Manage credentials")])
    if family == "kimi":
        return fmt_help("kimi [OPTIONS]", "Kimi command-line agent.",
                        [("-p, --prompt TEXT", "Run one prompt without interaction"),
                         ("--output-format [text|stream-json]", "Output format with --prompt"),
                         ("-S, --session TEXT", "Session id to resume"),
                         ("-r, --resume TEXT", "Resume a session"),
                         ("-c, --continue", "Continue the latest session"),
                         ("--agent TEXT", "Built-in agent"),
                         ("--agent-file FILE", "Agent definition file"),
                         ("-y, --yolo, --auto", "Approve every action"),
                         ("--plan", "Plan without changing files"),
                         ("-v, --version", "Show the version and exit"),
                         ("-h, --help", "Show this message and exit")],
                        [("login", "Sign in"), ("provider", "Manage providers (provider list)")])
    # pi and omp
    opts = [("-p, --print", "Print the answer and exit"),
            ("--mode <mode>", "Output mode"),
            ("-t, --tools <tools>", "Allowed tools (e.g. read)"),
            ("-nt, --no-tools", "Disable every tool"),
            ("--session <file>", "Session file"),
            ("-c, --continue", "Continue the latest session"),
            ("-r, --resume", "Pick a session to resume"),
            ("--no-session", "Do not keep a session")]
    if program == "pi":
        opts += [("-xt, --exclude-tools <tools>", "Tools to leave out"),
                 ("--append-system-prompt <text>", "Append text to the system prompt")]
    else:
        opts += [("--approval-mode <mode>", "Approval mode (write, ...)"),
                 ("--yolo", "Approve every action"),
                 ("--profile <name>", "Settings profile")]
    opts += [("-v, --version", "Show the version"), ("-h, --help", "Show this help")]
    return fmt_help(program + " [options] [messages...]", "Coding agent.", opts,
                    [("auth", "Manage credentials (auth check)")] if program == "pi" else [])


# ---------------------------------------------------------------------------
# Status subcommands run by the quota-free health test

def status_command(call, logged_in):
    """Answer for a status subcommand, or None when args are not one."""
    f, a = call.family, call.opts
    if f == "claude" and a[:2] == ["auth", "status"]:
        if logged_in:
            return [out({"loggedIn": True, "authMethod": "claude.ai", "apiProvider": "firstParty"})], 0
        return [out({"loggedIn": False}), err("Not logged in. Please run `claude login`.")], 1
    if f == "codex" and a[:2] == ["login", "status"]:
        if logged_in:
            return [err("Logged in using ChatGPT")], 0
        return [err("Not logged in")], 1
    if f == "agy" and a[:1] == ["models"]:
        if logged_in:
            return [out("Fetching available models..."), out("gemini-3-pro"), out("gemini-3-flash")], 0
        return [err("Please sign in to view available models")], 1
    if f == "kimi" and a[:2] == ["provider", "list"]:
        if logged_in:
            return [out("moonshot (default)"), out("Default model: kimi-k2")], 0
        return [err("No providers configured. Run `kimi` and use /login.")], 1
    if call.program == "pi" and a[:2] == ["auth", "check"]:
        if logged_in:
            return [out({"provider": "google", "status": "ready"})], 0
        return [out({"provider": "google", "status": "error", "reason": "credentials_not_configured"})], 1
    return None


# ---------------------------------------------------------------------------
# Scenarios

BUILTIN = ["ok", "auth-fail", "fail", "quota", "rate-limit", "slow", "stall", "stall-ignore-term",
           "grandchild", "grandchild-stdio", "big-line", "crlf", "invalid-utf8", "help-reject",
           "exit", "denied", "root-refusal", "untrusted", "waiting"]

# Scenarios that only some programs have: name -> families.
SPECIFIC = {
    "denied": ("claude", "codebuddy", "qwen"),
    "root-refusal": ("claude",),
    "untrusted": ("gemini", "codex"),
    "waiting": ("agy",),
}


def denied_steps(ctx):
    """A claude-format turn whose shell call is refused by the permission rules."""
    s = ctx.session
    events = [
        {"type": "system", "subtype": "init", "session_id": s, "cwd": ctx.cwd, "model": "fake-model"},
        {"type": "assistant", "session_id": s, "message": {"role": "assistant", "content": [
            {"type": "tool_use", "id": "toolu_09", "name": "Bash", "input": {"command": "go test ./..."}}]}},
        {"type": "system", "subtype": "permission_denied", "session_id": s, "tool_use_id": "toolu_09"},
        {"type": "user", "session_id": s, "message": {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_09", "is_error": True,
             "content": "Permission to use Bash has been denied."}]}},
        {"type": "assistant", "session_id": s, "message": {"role": "assistant", "content": [
            {"type": "text", "text": ctx.answer}]}},
        claude_result(ctx, result=ctx.answer, usage=CLAUDE_USAGE,
                      permission_denials=[{"tool_name": "Bash", "tool_use_id": "toolu_09",
                                           "tool_input": {"command": "go test ./..."}}]),
    ]
    if ctx.call.stream:
        return [out(e) for e in events]
    return [out(events[-1])]


def specific_scenario(name, ctx):
    call = ctx.call
    if call.family not in SPECIFIC[name]:
        if ctx.probe:
            return {"steps": []}  # probes of this program still answer
        die(call.program, "scenario %s is not offered by %s (only %s)" % (name, call.program, ", ".join(SPECIFIC[name])))
    if name == "denied":
        return {"steps": denied_steps(ctx)}
    if name == "root-refusal":
        text = "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"
        return {"steps": [err(text)], "exit": 1}
    if name == "untrusted":
        if call.family == "codex":
            return {"steps": [err("Not inside a trusted directory and --skip-git-repo-check was not specified.")],
                    "exit": 1}
        return {"steps": [err("Gemini CLI is not running in a trusted folder. Trust this folder first, "
                              "or pass --skip-trust.")], "exit": 55}
    # waiting
    return {"steps": [out({"conversation_id": ctx.session, "status": "WAITING", "response": ""})], "exit": 0}


def builtin_scenario(name, ctx):
    """The scenario record of a built-in name, or None when unknown."""
    call = ctx.call
    if name in SPECIFIC:
        return specific_scenario(name, ctx)
    if name == "ok":
        return {"steps": success_steps(ctx)}
    if name in ("auth-fail", "fail", "quota", "rate-limit"):
        what = {"auth-fail": "auth", "fail": "auth", "quota": "quota", "rate-limit": "rate"}[name]
        steps, code = failure_steps(ctx, what)
        return {"steps": steps, "exit": code, "logged_in": what != "auth"}
    if name == "slow":
        delay = float(os.environ.get("VT_FAKE_DELAY", "0.2"))
        return {"steps": [dict(s, delay=delay) for s in success_steps(ctx)]}
    if name in ("stall", "stall-ignore-term"):
        first = success_steps(ctx)[:1] if call.stream else []
        return {"steps": first + [{"stall": True, "ignore_term": name == "stall-ignore-term"}]}
    if name in ("grandchild", "grandchild-stdio"):
        pid_file = os.environ.get("VT_FAKE_PID_FILE")
        if not pid_file and ctx.probe:
            return {"steps": []}
        if not pid_file:
            die(call.program, "scenario %s needs VT_FAKE_PID_FILE" % name)
        gc = {"pid_file": pid_file, "sleep": 300, "keep_stdio": name == "grandchild-stdio"}
        return {"steps": [{"grandchild": gc}] + success_steps(ctx)}
    if name == "big-line":
        steps = success_steps(ctx)
        return {"steps": steps[:-1] + [{"big": DEFAULT_BIG_LINE}] + steps[-1:]}
    if name == "crlf":
        return {"steps": success_steps(ctx), "eol": "\r\n"}
    if name == "invalid-utf8":
        steps = success_steps(ctx)
        bad = INVALID_UTF8.hex()
        return {"steps": [{"err_hex": bad + "0a"}] + steps[:-1] + [{"out_hex": bad + "0a"}] + steps[-1:]}
    if name == "help-reject":
        text, code = help_rejection(ctx)
        return {"steps": success_steps(ctx), "help_reject": {"text": text, "exit": code}}
    if name == "exit":
        return {"steps": success_steps(ctx), "exit": int(os.environ.get("VT_FAKE_EXIT", "1"))}
    return None


def scenario_ref(program):
    """The scenario asked for: VT_FAKE_SCENARIO_<PROGRAM> wins over VT_FAKE_SCENARIO."""
    own = os.environ.get("VT_FAKE_SCENARIO_" + program.upper(), "").strip()
    return own or os.environ.get("VT_FAKE_SCENARIO", "").strip() or "ok"


def resolve(doc, ctx, where):
    """A scenario record from a built-in name or an object of a scenario file."""
    program = ctx.call.program
    if isinstance(doc, str):
        scen = builtin_scenario(doc, ctx)
        if scen is None:
            die(program, "%s: unknown scenario %r (built in: %s)" % (where, doc, ", ".join(BUILTIN)))
        return scen
    if not isinstance(doc, dict):
        die(program, "%s must hold a JSON object" % where)
    base = doc.get("base")
    scen = {}
    if base is not None:
        scen = builtin_scenario(base, ctx)
        if scen is None:
            die(program, "%s: unknown base %r" % (where, base))
    scen.update({k: v for k, v in doc.items() if k not in ("base", "before", "after")})
    scen["steps"] = list(doc.get("before", [])) + list(scen.get("steps", [])) + list(doc.get("after", []))
    return scen


def next_run_index(path, count, advance):
    """The index of this turn in a "runs" list, counted in a file beside it."""
    import fcntl
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        raw = os.read(fd, 64).decode("ascii", "replace").strip()
        n = int(raw) if raw.isdigit() else 0
        if advance:
            os.lseek(fd, 0, os.SEEK_SET)
            os.ftruncate(fd, 0)
            write_bytes(fd, b"%d\n" % (n + 1))
    finally:
        os.close(fd)
    return min(n, count - 1)


def load_scenario(ctx, advance):
    """The scenario of this invocation; advance: a turn, which moves a "runs" list on."""
    program = ctx.call.program
    ref = scenario_ref(program)
    if os.path.isfile(ref):
        try:
            with open(ref, "rb") as fh:
                doc = json.loads(fh.read().decode("utf-8"))
        except PermissionError as e:
            if not ctx.probe:
                die(program, "cannot read scenario file %s: %s" % (ref, e))
            # A probe confined away from the file answers as the programs do
            # without one.
            sys.stderr.write("fake %s: scenario file %s not readable here; probe answers as \"ok\"\n" % (program, ref))
            return resolve("ok", ctx, "VT_FAKE_SCENARIO")
        except (OSError, ValueError) as e:
            die(program, "cannot read scenario file %s: %s" % (ref, e))
        where = "scenario file " + ref
        if isinstance(doc, dict) and "runs" in doc:
            runs = doc["runs"]
            if not isinstance(runs, list) or not runs:
                die(program, "%s: runs must be a non-empty list" % where)
            counter = doc.get("counter_file") or ref + ".count"
            i = next_run_index(counter, len(runs), advance)
            return resolve(runs[i], ctx, "%s, run %d" % (where, i + 1))
        return resolve(doc, ctx, where)
    if ref.endswith(".json") or os.sep in ref:
        die(program, "scenario file %s not found" % ref)
    return resolve(ref, ctx, "VT_FAKE_SCENARIO")


# ---------------------------------------------------------------------------
# The tool server: found where each program's registration puts it, and
# driven over MCP's stdio transport (one JSON-RPC message a line).

MCP_PROTOCOL = "2025-06-18"


def toml_string(text, i):
    """A TOML literal ('...') or basic ("...") string starting at i; (value, end)."""
    if text[i] == "'":
        j = text.index("'", i + 1)
        return text[i + 1:j], j + 1
    if text[i] == '"':
        return json.JSONDecoder().raw_decode(text, i)
    raise ValueError("not a TOML string: %r" % text[i:i + 20])


def toml_value(text):
    """A TOML string or array of strings, as codex -c overrides carry them."""
    text = text.strip()
    if not text.startswith("["):
        return toml_string(text, 0)[0]
    items, i = [], 1
    while True:
        while i < len(text) and text[i] in " \t,":
            i += 1
        if i >= len(text):
            raise ValueError("unterminated TOML array")
        if text[i] == "]":
            return items
        value, i = toml_string(text, i)
        items.append(value)


def server_entry(servers, name):
    """(argv, env) of a server entry {command, args, env} or {command: [...]}."""
    e = servers.get(name) if isinstance(servers, dict) else None
    if not isinstance(e, dict):
        return None
    cmd = e.get("command")
    if isinstance(cmd, list) and cmd and str(cmd[0]).strip():
        argv = [str(x) for x in cmd]
    elif isinstance(cmd, str) and cmd.strip():
        argv = [cmd] + [str(a) for a in (e.get("args") or [])]
    else:
        return None
    env = e.get("env") or e.get("environment") or {}
    return argv, (env if isinstance(env, dict) else {})


def server_in_json(text, name):
    doc = json.loads(text)
    if not isinstance(doc, dict):
        return None
    for key in ("mcpServers", "mcp"):
        found = server_entry(doc.get(key), name)
        if found:
            return found
    return None


def server_in_file(path, name):
    with open(path, "rb") as fh:
        return server_in_json(fh.read().decode("utf-8"), name)


def codex_server(opts, name):
    prefix = "mcp_servers.%s." % name
    fields = {}
    i = 0
    while i < len(opts):
        a, override = opts[i], None
        if a in ("-c", "--config") and i + 1 < len(opts):
            override, i = opts[i + 1], i + 1
        elif a.startswith("--config="):
            override = a[len("--config="):]
        elif a.startswith("-c") and len(a) > 2:
            override = a[3:] if a[2] == "=" else a[2:]
        i += 1
        if override and override.startswith(prefix) and "=" in override:
            key, value = override[len(prefix):].split("=", 1)
            fields[key] = toml_value(value)
    return server_entry({name: fields}, name) if fields else None


def find_tool_server(ctx, name):
    """(argv, env) of the named tool server as the program was told of it; raises on a bad registration."""
    call, env = ctx.call, os.environ
    f, o = call.family, call.opts
    if f in ("claude", "codebuddy"):
        path = opt_value(o, "--mcp-config")
        return server_in_file(path, name) if path else None
    if f == "codex":
        return codex_server(o, name)
    if f == "gemini":
        home = env.get("GEMINI_CLI_HOME")
        return server_in_file(os.path.join(home, ".gemini", "settings.json"), name) if home else None
    if f == "qwen":
        home = env.get("QWEN_HOME")
        return server_in_file(os.path.join(home, "settings.json"), name) if home else None
    if f == "kimi":
        home = env.get("KIMI_CODE_HOME")
        return server_in_file(os.path.join(home, "mcp.json"), name) if home else None
    if f == "opencode":
        text = env.get("MIMOCODE_CONFIG_CONTENT" if call.program == "mimo" else "OPENCODE_CONFIG_CONTENT")
        return server_in_json(text, name) if text else None
    if f == "agy":
        home = env.get("HOME")
        path = os.path.join(home, ".gemini", "config", "mcp_config.json") if home else ""
        return server_in_file(path, name) if path and os.path.isfile(path) else None
    return None


class McpSession:
    """A client session with one stdio MCP server."""

    def __init__(self, argv, extra_env, cwd, timeout):
        import queue
        import subprocess
        import threading
        env = dict(os.environ)
        env.update({str(k): str(v) for k, v in extra_env.items()})
        self.timeout = timeout
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd or None)
        self.lines = queue.Queue()
        self.stderr = []
        self.next_id = 0

        def pump_out():
            for line in self.proc.stdout:
                self.lines.put(line)
            self.lines.put(None)

        def pump_err():
            for line in self.proc.stderr:
                self.stderr.append(line.decode("utf-8", "replace"))

        threading.Thread(target=pump_out, daemon=True).start()
        threading.Thread(target=pump_err, daemon=True).start()

    def send(self, msg):
        self.proc.stdin.write(json.dumps(msg, ensure_ascii=False).encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        import queue
        self.next_id += 1
        rid = self.next_id
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        deadline = time.monotonic() + self.timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer to %s within %gs" % (method, self.timeout))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise EOFError("tool server closed its output before answering %s" % method)
            try:
                msg = json.loads(line.decode("utf-8"))
            except ValueError:
                continue  # not a protocol line
            if not isinstance(msg, dict):
                continue
            if msg.get("id") == rid and ("result" in msg or "error" in msg):
                return msg
            if "method" in msg and "id" in msg:
                # A request from the server (roots, sampling): this client offers none.
                self.send({"jsonrpc": "2.0", "id": msg["id"],
                           "error": {"code": -32601, "message": "not offered by this client"}})

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def mcp_step(spec, ctx):
    """Calls tools of the registered tool server; returns stream events for claude-format output."""
    call = ctx.call
    name = spec.get("server", "marrowbay")
    outcome = {"server": None, "tools": None, "calls": [], "error": None}
    events = []
    session = None
    try:
        found = find_tool_server(ctx, name)
        if not found:
            raise LookupError("no %s tool server registered for %s" % (name, call.program))
        argv, extra_env = found
        outcome["server"] = argv
        # The same start-up limit the agent sets for the real programs' tool servers:
        # a loaded machine may take many seconds to start one under the sanitizers.
        session = McpSession(argv, extra_env, ctx.cwd, float(spec.get("timeout", 60)))
        init = session.request("initialize", {
            "protocolVersion": MCP_PROTOCOL, "capabilities": {},
            "clientInfo": {"name": "fake-" + call.program, "version": call.info["version"]}})
        if "error" in init:
            raise RuntimeError("initialize failed: %s" % json.dumps(init["error"], ensure_ascii=False))
        session.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        listed = session.request("tools/list", {})
        outcome["tools"] = [t.get("name") for t in (listed.get("result") or {}).get("tools", [])
                            if isinstance(t, dict)]
        for n, c in enumerate(spec.get("calls", [])):
            answer = session.request("tools/call", {"name": c["tool"], "arguments": c.get("arguments", {})})
            entry = {"tool": c["tool"], "arguments": c.get("arguments", {})}
            entry.update({k: answer[k] for k in ("result", "error") if k in answer})
            outcome["calls"].append(entry)
            tid = "toolu_mcp_%02d" % (n + 1)
            text = json.dumps(answer.get("result", answer.get("error")), ensure_ascii=False)
            failed = "error" in answer or bool((answer.get("result") or {}).get("isError"))
            events.append({"type": "assistant", "session_id": ctx.session, "message": {
                "role": "assistant", "content": [{"type": "tool_use", "id": tid,
                                                  "name": "mcp__%s__%s" % (name, c["tool"]),
                                                  "input": c.get("arguments", {})}]}})
            events.append({"type": "user", "session_id": ctx.session, "message": {
                "role": "user", "content": [{"type": "tool_result", "tool_use_id": tid,
                                             "is_error": failed, "content": text}]}})
    except Exception as e:  # every failure is reported, none is fatal unless required
        outcome["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        if session:
            session.close()
            outcome["server_stderr"] = "".join(session.stderr)
    record_line({"program": call.program, "pid": os.getpid(), "mcp": outcome})
    if outcome["error"]:
        write_bytes(2, ("fake %s: tool server: %s\n" % (call.program, outcome["error"])).encode("utf-8"))
        if spec.get("required"):
            os._exit(1)
    if call.family in ("claude", "codebuddy", "qwen") and call.stream:
        return events
    return []


# ---------------------------------------------------------------------------
# Playing steps

def write_bytes(fd, data):
    view = memoryview(data)
    while view:
        n = os.write(fd, view)
        view = view[n:]


def spawn_grandchild(spec, program):
    pid_file = spec.get("pid_file")
    if not pid_file:
        die(program, "grandchild step needs pid_file")
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        try:
            if spec.get("new_session"):
                os.setsid()
            if not spec.get("keep_stdio"):
                null = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(null, fd)
            signal.signal(signal.SIGTERM, signal.SIG_IGN if spec.get("ignore_term") else signal.SIG_DFL)
            time.sleep(float(spec.get("sleep", 300)))
        finally:
            os._exit(0)
    tmp = "%s.%d.tmp" % (pid_file, os.getpid())
    with open(tmp, "w") as fh:
        fh.write("%d\n" % pid)
    os.replace(tmp, pid_file)


def flood(spec, step):
    """Writes `spec` bytes of lines to standard output, standard error or both."""
    total = int(spec)
    width = max(2, int(step.get("line", 4096)))
    char = step.get("char", "y").encode("utf-8")[:1] or b"y"
    line = char * (width - 1) + b"\n"
    chunk = line * max(1, 65536 // width)
    stream = step.get("stream", "out")
    fds = {"out": [1], "err": [2], "both": [1, 2]}.get(stream)
    if fds is None:
        raise ValueError("flood stream must be out, err or both")
    left = {fd: total for fd in fds}
    while any(left.values()):
        for fd in fds:
            if left[fd] > 0:
                part = chunk if left[fd] >= len(chunk) else chunk[:left[fd]]
                write_bytes(fd, part)
                left[fd] -= len(part)


def play(steps, scen, ctx):
    eol = scen.get("eol", "\n").encode()
    program = ctx.call.program
    # A stall that ignores SIGTERM does so from the first line on, so that a
    # caller that saw output knows the signal will be ignored.
    if any(isinstance(s, dict) and s.get("stall") and s.get("ignore_term") for s in steps):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for step in steps:
        if not isinstance(step, dict):
            die(program, "scenario step must be an object: %r" % (step,))
        if "delay" in step:
            time.sleep(float(step["delay"]))
        if "sleep" in step:
            time.sleep(float(step["sleep"]))
        line_eol = step["eol"].encode() if "eol" in step else eol
        if "out" in step:
            write_bytes(1, step["out"].encode("utf-8") + line_eol)
        if "out_json" in step:
            write_bytes(1, json.dumps(step["out_json"], ensure_ascii=False, separators=(",", ":")).encode("utf-8") + line_eol)
        if "err" in step:
            write_bytes(2, step["err"].encode("utf-8") + line_eol)
        if "out_hex" in step:
            write_bytes(1, bytes.fromhex(step["out_hex"]))
        if "err_hex" in step:
            write_bytes(2, bytes.fromhex(step["err_hex"]))
        if "out_b64" in step:
            write_bytes(1, base64.b64decode(step["out_b64"]))
        if "big" in step:
            size = int(step["big"]) if step["big"] is not True else DEFAULT_BIG_LINE
            char = step.get("char", "x").encode("utf-8")[:1] or b"x"
            fd = 2 if step.get("stream") == "err" else 1
            write_bytes(fd, char * size + line_eol)
        if "write_file" in step:
            spec = step["write_file"]
            path = os.path.join(ctx.cwd, spec["path"])
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            with open(path, "w", encoding="utf-8") as fh:
                fh.write(spec.get("content", ""))
        if "remove_file" in step:
            # As the Runtime's own delete tool would: no command to guard.
            os.remove(os.path.join(ctx.cwd, step["remove_file"]))
        if "sh" in step:
            # A shell command as the Runtime's own shell tool runs it: the
            # program's PATH (and whatever stands first on it) decides what
            # the names mean. Its output goes to standard error.
            import subprocess
            subprocess.run(["/bin/sh", "-c", step["sh"]], cwd=ctx.cwd, stdin=subprocess.DEVNULL,
                           stdout=sys.stderr.fileno(), stderr=sys.stderr.fileno())
        if "grandchild" in step:
            spawn_grandchild(step["grandchild"], program)
        if "flood" in step:
            flood(step["flood"], step)
        if "mcp" in step:
            for ev in mcp_step(step["mcp"], ctx):
                write_bytes(1, json.dumps(ev, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + eol)
        if step.get("stall"):
            while True:
                time.sleep(3600)
        if "exit" in step:
            os._exit(int(step["exit"]))


# ---------------------------------------------------------------------------
# Recording

def clean_text(s):
    """A str from argv or the environment as valid UTF-8 text."""
    return os.fsencode(s).decode("utf-8", "replace")


def record(call, cwd, stdin_bytes):
    path = os.environ.get("VT_FAKE_RECORD")
    if not path:
        return
    rec = {
        "program": call.program,
        "argv": [clean_text(a) for a in call.args],
        "cwd": cwd,
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "env": {clean_text(k): clean_text(v) for k, v in sorted(os.environ.items())},
        "stdin": None,
        "prompt": clean_text(call.prompt_arg) if call.prompt_arg is not None else None,
    }
    if stdin_bytes is not None:
        try:
            rec["stdin"] = stdin_bytes.decode("utf-8")
            if rec["prompt"] is None:
                rec["prompt"] = rec["stdin"]
        except UnicodeDecodeError:
            rec["stdin_b64"] = base64.b64encode(stdin_bytes).decode("ascii")
    record_line(rec)


def record_line(rec):
    """Appends one JSON line to VT_FAKE_RECORD, when set."""
    path = os.environ.get("VT_FAKE_RECORD")
    if not path:
        return
    line = (json.dumps(rec, ensure_ascii=False) + "\n").encode("utf-8")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    except PermissionError:
        # A confined probe: the record file lies outside what it may write.
        return
    try:
        write_bytes(fd, line)
    finally:
        os.close(fd)


# ---------------------------------------------------------------------------
# Entry

def main(program, args):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if program not in PROGRAMS:
        die(program, "unknown program name (known: %s)" % ", ".join(sorted(PROGRAMS)))
    call = Call(program, args)
    try:
        cwd = os.getcwd()
    except OSError:
        cwd = os.environ.get("PWD", "")
    ctx = Ctx(call, cwd)
    help_asked = call.wants("--help", "-h")
    version_asked = call.wants("--version", "-v") and not help_asked
    ctx.probe = help_asked or version_asked or status_command(call, True) is not None
    scen = load_scenario(ctx, advance=not ctx.probe)
    status = None if (help_asked or version_asked) else status_command(call, scen.get("logged_in", True))

    # Only a real turn reads standard input; probes never do, like the programs.
    stdin_bytes = None
    reads = scen.get("read_stdin")
    if reads is None:
        # Pi prints an answer to a prompt piped in when none is on its
        # command line.
        reads = (call.info["prompt"] == "stdin" or call.program == "pi") and call.prompt_arg is None
    if reads and not (help_asked or version_asked or status):
        try:
            stdin_bytes = sys.stdin.buffer.read()
        except (OSError, ValueError):
            stdin_bytes = b""
    record(call, cwd, stdin_bytes)

    if ctx.probe and scen.get("probe_steps"):
        play(list(scen["probe_steps"]), scen, ctx)
    if help_asked:
        rej = scen.get("help_reject")
        others = [a for a in call.opts if a not in ("--help", "-h")]
        if rej and others:
            write_bytes(2, rej["text"].encode("utf-8") + b"\n")
            return int(rej.get("exit", 1))
        text = scen.get("help")
        write_bytes(1, ((help_text(program, call.family) if text is None else text) + "\n").encode("utf-8"))
        return int(scen.get("help_exit", 0))
    if version_asked:
        text = scen.get("version", os.environ.get("VT_FAKE_VERSION") or call.info["version"])
        if text:
            write_bytes(1, (text + "\n").encode("utf-8"))
        return int(scen.get("version_exit", 0))
    if status:
        steps, code = status
        play(steps, scen, ctx)
        return code

    if call.program == "pi" and "--" in args:
        # Pi takes no "--" separator.
        write_bytes(2, b"Error: Unknown option: --\n")
        return 1

    steps = list(scen.get("steps", []))
    ok = scen.get("exit", 0) == 0
    target = os.environ.get("VT_FAKE_WRITE")
    if target and ok:
        steps.insert(0, {"write_file": {"path": target, "content": "changed by fake %s\n" % program}})
    play(steps, scen, ctx)
    code = scen.get("exit", 0)
    if os.environ.get("VT_FAKE_EXIT"):
        code = int(os.environ["VT_FAKE_EXIT"])
    return int(code)


def entry(program):
    sys.stdout.flush()
    try:
        code = main(program, sys.argv[1:])
    except Exception:  # a fault of the fake or its scenario, never a Runtime failure
        import traceback
        sys.stderr.write("fake %s: internal error (bad scenario?)\n" % program)
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(EXIT_FAKE_MISUSE)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)


if __name__ == "__main__":
    # Called directly: fake_runtime.py <program> [args...], or through a
    # link whose name is the program.
    name = os.path.basename(sys.argv[0])
    if name in PROGRAMS:
        entry(name)
    if len(sys.argv) < 2:
        die("runtime", "usage: fake_runtime.py <program> [args...]")
    prog = sys.argv.pop(1)
    entry(prog)
