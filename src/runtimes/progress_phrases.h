// Short phrases for a Runtime's tool calls ("读 a.txt", "跑 shell 命令"),
// recognition of test runs among shell commands, shell-wrapper removal, and
// the clipping and cleaning of progress texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_fast.h"
#include "runtimes/adapter.h"

namespace runtimes {

// Other Runtimes' tool names and the built-in tool server's tools mapped
// onto Read, Write, Edit and Bash; any other name unchanged.
std::string NormalizeToolName(std::string_view name);

// The progress item of one tool call; an empty name gives no item (empty
// action). `input` is the call's input object (anything else reads as empty).
ProgressItem ToolPhrase(std::string_view name, base::JsonView input);
// The same written over the texts of `out` (their room kept).
void ToolPhraseTo(ProgressItem& out, std::string_view name, base::JsonView input);

bool LooksLikeTest(std::string_view command);
// The test head a command text starts (in one of its segments); empty when
// none.
std::string TestHeadOf(std::string_view text);
std::vector<std::string> CommandSegments(std::string_view text);
std::string InterpreterModuleTestHead(std::string_view segment);
bool IsPythonInterpreter(std::string_view word);
std::vector<std::string> FieldsForTestFlags(std::string_view text);

// "bash -lc 'npm test'" -> "npm test"; other commands unchanged.
std::string UnwrapShell(std::string_view command);
bool StartsWithShell(std::string_view command);

// One line for a progress phrase: protocol marker lines removed, white space
// collapsed, at most 78 characters and "…". Invalid UTF-8 and control
// characters never come out as they are.
std::string ClipProgress(std::string_view text);
// ClipProgress of `head` followed by `text`, without a text of the two made
// for it.
std::string ClipProgress(std::string_view head, std::string_view text);
// A detail text: cleaned like a progress text but keeping line feeds and
// tabs; at most 900 characters and "…".
std::string ClipDetail(std::string_view text);
// Invalid bytes and control characters (line feeds and tabs kept) replaced
// by U+FFFD; carriage returns dropped.
std::string CleanDetail(std::string_view text);

// The same four written over `out` (its room kept; `out` must not be one of
// the texts read).
void ClipProgressTo(std::string& out, std::string_view text);
void ClipProgressTo(std::string& out, std::string_view head, std::string_view text);
void ClipDetailTo(std::string& out, std::string_view text);
void CleanDetailTo(std::string& out, std::string_view text);

}  // namespace runtimes
