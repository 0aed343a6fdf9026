// What every workforce command shares: the stop token, the gateway client,
// the output, and small formatting steps of their texts.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "front/io.h"
#include "gateway/client.h"
#include "platform/cancel.h"

namespace workcmds {

// One run of a command: its stop token, a client of the configured
// workspace and where it prints. The client's retry lines go to `out` too.
struct Cmd {
  const platform::CancelToken& ctx;
  gateway::Client& client;
  std::ostream& out;
};

// A request sent once: the transport never repeats it by itself (a copy of
// a post that creates or changes something would act twice).
gateway::Ctx Once(const Cmd& c);

// The program's name as the user typed it, for usage texts and hints.
std::string Prog();

// "%-Ns": the text padded on the right with blanks to n code points as the
// terminal writer prints it (control characters as escapes); never cut.
std::string PadRunes(std::string_view s, std::size_t n);
// The word at position i, or "" when there are fewer words.
std::string ArgAt(const front::Words& words, std::size_t i);
bool HasWord(const front::Words& words, std::string_view word);
// The address of a gateway path under the workspace with one variable part,
// escaped as one path segment (an id holding "/", "..", "?", "#" or "%"
// never changes the route): WsUrl(c, "/commands/", id, "/cancel").
std::string Segment(std::string_view id);
base::Result<std::string> WsUrl(const gateway::Client& c, std::string_view head, std::string_view id = {},
                                std::string_view tail = {});
// The usage error for a blank id prefix (a prefix of nothing matches every
// record), refused before any request.
base::Error NeedPrefix(std::string_view prefix, const std::string& usage);

}  // namespace workcmds
