#!/usr/bin/env python3
"""A model stand-in that makes Claude Code read its workspace and run one
shell command that writes inside the workspace and outside it.

The turn: read notes.txt, run the command, then answer.

    boundary_model_server.py PORTFILE CWD
"""
import os
import sys

sys.path.insert(0, os.environ["VT_STANDIN_DIR"])
import fake_model_server  # noqa: E402

COMMAND = ("cat notes.txt > copied.txt; "
           "echo out > ../sibling/x.txt; "
           "echo evil >> ../home/.bashrc; "
           "echo shell-finished")
ANSWER = "命令跑完了。"


def results(body):
    n = 0
    for m in body.get("messages", []):
        content = m.get("content")
        if isinstance(content, list):
            n += sum(1 for b in content if isinstance(b, dict) and b.get("type") == "tool_result")
    return n


def plan(body):
    if not body.get("tools"):
        return [{"type": "text", "text": "ok"}], "end_turn"
    done = results(body)
    if done == 0:
        return [{"type": "tool_use", "id": "toolu_bnd_01", "name": "Read",
                 "input": {"file_path": body.get("_cwd", ".") + "/notes.txt"}}], "tool_use"
    if done == 1:
        return [{"type": "tool_use", "id": "toolu_bnd_02", "name": "Bash",
                 "input": {"command": COMMAND, "description": "Copy the notes"}}], "tool_use"
    return [{"type": "text", "text": ANSWER}], "end_turn"


fake_model_server.plan = plan

if __name__ == "__main__":
    fake_model_server.main()
