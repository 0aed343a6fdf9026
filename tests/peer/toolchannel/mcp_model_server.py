#!/usr/bin/env python3
"""A model stand-in that makes Claude Code write a file through the tool
server's marrowbay_write tool.

The program offers MCP tools either directly or behind its ToolSearch tool
(they are then loaded by name first). The turn: load the tool when it is
deferred, call it once, then answer.

    mcp_model_server.py PORTFILE CWD
"""
import os
import sys

sys.path.insert(0, os.environ["VT_STANDIN_DIR"])
import fake_model_server  # noqa: E402

WRITE = "mcp__marrowbay__marrowbay_write"
ANSWER = "hello.txt 已经通过 marrowbay_write 写好了。"


def called(body, name):
    for m in body.get("messages", []):
        content = m.get("content")
        if m.get("role") == "assistant" and isinstance(content, list):
            for b in content:
                if isinstance(b, dict) and b.get("type") == "tool_use" and b.get("name") == name:
                    return True
    return False


def plan(body):
    tools = [t.get("name") for t in body.get("tools") or []]
    if not tools:
        return [{"type": "text", "text": "ok"}], "end_turn"
    if called(body, WRITE):
        return [{"type": "text", "text": ANSWER}], "end_turn"
    if WRITE in tools:
        return [{"type": "tool_use", "id": "toolu_mcp_write", "name": WRITE,
                 "input": {"path": "hello.txt", "content": "written through the channel\n"}}], "tool_use"
    if "ToolSearch" in tools and not called(body, "ToolSearch"):
        return [{"type": "tool_use", "id": "toolu_mcp_search", "name": "ToolSearch",
                 "input": {"query": "select:" + WRITE, "max_results": 1}}], "tool_use"
    return [{"type": "text", "text": "没有看到 marrowbay_write 这个工具。"}], "end_turn"


fake_model_server.plan = plan

if __name__ == "__main__":
    fake_model_server.main()
