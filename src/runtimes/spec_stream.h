// Readers of the output of table-driven Runtimes: the final answer and
// session id by result style, and progress items by progress style (Kimi
// message lines, OpenCode-family events) with the run state they keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_fast.h"
#include "base/text_set.h"

#include "platform/os.h"
#include "runtimes/adapter.h"

namespace runtimes {

// The answer and session id of a whole run output by result style:
// "single-json" (reading resultField, errorField and sessionField),
// "event-stream", "kimi-messages", "opencode-events"; any other style, or
// output the style's reader cannot use, gives the whole output and no
// session id. The output is trimmed first.
ParsedAnswer ParseSpecOutput(std::string_view out, std::string_view resultStyle, std::string_view resultField,
                             std::string_view sessionField, std::string_view errorField);

// The readers behind ParseSpecOutput; none when nothing usable was found.
std::optional<ParsedAnswer> ParseEventStream(std::string_view out);
std::optional<ParsedAnswer> ParseKimiMessages(std::string_view out);
std::optional<ParsedAnswer> ParseOpenCodeEvents(std::string_view out);

// The string at a dotted path of an object ("a.b.c"); empty when a member
// is missing or of another type.
std::string JsonStringAt(base::JsonView obj, std::string_view path);

// The target of a Kimi tool call from its JSON arguments text: the first
// non-blank of command, file_path, path, filePath, pattern, query, url.
std::string KimiToolArg(std::string_view arguments);

// The last path element of a text holding a forward slash (on Windows
// backslashes separate elements too); other texts unchanged.
std::string FilepathBaseSafe(std::string_view text, platform::Os os = platform::HostOs());

// What the progress readers remember over one run.
struct SpecStreamState {
  base::TextSet seen;  // part and tool-call ids already reported
  long long contextTokens = 0;
  RuntimeUsage usage;
};

// One item for a Kimi stream line (tool results and the first tool call of
// an assistant line); an empty action means none.
ProgressItem KimiProgress(std::string_view line, SpecStreamState& st, platform::Os os = platform::HostOs());
// One item for an OpenCode-family event line (text, tool and step-finish
// parts); a step finish also updates the context tokens and usage totals.
ProgressItem OpenCodeProgress(std::string_view line, SpecStreamState& st, UsageInputSemantics sem,
                              platform::Os os = platform::HostOs());

}  // namespace runtimes
