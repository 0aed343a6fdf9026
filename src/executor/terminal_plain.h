// Markdown marks removed for the console: the gateway and the phone keep a
// Runtime's Markdown, the terminal shows plain text. Also the two notices
// printed while a claimed task waits for its Runtime to be chosen.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "executor/printer.h"

namespace executor {

// Fence lines dropped (the lines between them kept as they are); inline code
// and bold marks removed elsewhere. A text holding neither a back quote nor
// "**" comes back unchanged.
std::string PlainForTerminal(std::string_view text);
// Three or more back quotes, optionally followed by one word.
bool IsFenceLine(std::string_view line);
std::string DemarkInline(std::string_view line);

// Prints the text plain and made safe, as one line.
void TermLine(Printer& out, std::string_view text);

// "  ⋯ <id> 已认领，正在挑 Runtime …".
void NoteResolvingRuntime(Printer& out, std::string_view task_id);
// Nothing below 3 s; otherwise the time spent, rounded to 0.1 s.
void NoteResolveSpent(Printer& out, std::chrono::nanoseconds spent);

// A duration rounded to a multiple of `unit` (halves away from zero).
std::chrono::nanoseconds RoundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

}  // namespace executor
