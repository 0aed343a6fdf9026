#!/usr/bin/env python3
"""A model stand-in that makes Claude Code look for files through the tool
server's marrowbay_glob tool and answer with what it found.

The turn: load the tool when it is deferred, call it once with the pattern
**/*.md, then answer with the tool's text and the turn line.

    glob_model_server.py PORTFILE CWD
"""
import os
import sys

sys.path.insert(0, os.environ["VT_STANDIN_DIR"])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_model_server  # noqa: E402
from mcp_model_server import called  # noqa: E402

GLOB = "mcp__marrowbay__marrowbay_glob"


def result_text(body, tool_id):
    for m in body.get("messages", []):
        content = m.get("content")
        if m.get("role") != "user" or not isinstance(content, list):
            continue
        for b in content:
            if isinstance(b, dict) and b.get("type") == "tool_result" and b.get("tool_use_id") == tool_id:
                c = b.get("content")
                if isinstance(c, str):
                    return c
                return "\n".join(x.get("text", "") for x in c or [] if isinstance(x, dict))
    return ""


def plan(body):
    tools = [t.get("name") for t in body.get("tools") or []]
    if not tools:
        return [{"type": "text", "text": "ok"}], "end_turn"
    if called(body, GLOB):
        found = result_text(body, "toolu_mcp_glob")
        return [{"type": "text", "text": "找到的 Markdown 文件：\n" + found + "\nMARROWBAY_TURN: answer"}], "end_turn"
    if GLOB in tools:
        return [{"type": "tool_use", "id": "toolu_mcp_glob", "name": GLOB, "input": {"pattern": "**/*.md"}}], "tool_use"
    if "ToolSearch" in tools and not called(body, "ToolSearch"):
        return [{"type": "tool_use", "id": "toolu_mcp_search", "name": "ToolSearch",
                 "input": {"query": "select:" + GLOB, "max_results": 1}}], "tool_use"
    return [{"type": "text", "text": "没有看到 marrowbay_glob 这个工具。"}], "end_turn"


fake_model_server.plan = plan

if __name__ == "__main__":
    fake_model_server.main()
