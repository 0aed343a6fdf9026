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

// The answer of an OpenCode-family run gathered by its progress reader
// from the lines it reads, as ParseOpenCodeEvents reads them from the
// whole output.
struct OpenCodeAnswer {
  bool gathering = false;
  bool any = false;       // a line was read as an event
  std::string sessionID;  // the first non-blank session id, trimmed
  std::string text;       // the non-blank text parts, trimmed, joined by blank lines
};

// What the progress readers remember over one run.
struct SpecStreamState {
  base::TextSet seen;  // part and tool-call ids already reported
  long long contextTokens = 0;
  RuntimeUsage usage;
  OpenCodeAnswer answer;  // gathered by OpenCodeProgressInto while on
};

// What ParseOpenCodeEvents gives for the lines gathered; none when no line
// was an event (then the whole output is the answer). Ends the gathering.
std::optional<ParsedAnswer> TakeOpenCodeAnswer(OpenCodeAnswer& gathered);

// The item of a Kimi stream line (tool results and the first tool call of
// an assistant line) added to `out`; none when the line has none.
void KimiProgressInto(std::string_view line, SpecStreamState& st, ProgressList& out,
                      platform::Os os = platform::HostOs());
// The item of an OpenCode-family event line (text, tool and step-finish
// parts) added to `out`; a step finish also updates the context tokens and
// usage totals.
void OpenCodeProgressInto(std::string_view line, SpecStreamState& st, UsageInputSemantics sem, ProgressList& out,
                          platform::Os os = platform::HostOs());
// The same items as values; an empty action means none.
ProgressItem KimiProgress(std::string_view line, SpecStreamState& st, platform::Os os = platform::HostOs());
ProgressItem OpenCodeProgress(std::string_view line, SpecStreamState& st, UsageInputSemantics sem,
                              platform::Os os = platform::HostOs());

}  // namespace runtimes
