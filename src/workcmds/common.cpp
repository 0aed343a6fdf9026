#include "workcmds/common.h"

#include "base/terminal_text.h"
#include "base/unicode.h"
#include "front/usage.h"
#include "vocab/text_util.h"

namespace workcmds {

std::string Prog() { return front::ProgName(); }

gateway::Ctx Once(const Cmd& c) { return gateway::Ctx{c.ctx, std::nullopt, gateway::Resend::kNever}; }

std::string PadRunes(std::string_view s, std::size_t n) {
  std::string out(s);
  // Counted as printed: the terminal writer shows a control character as
  // a visible escape of several characters.
  for (std::size_t have = base::RuneCount(base::TerminalSafe(s)); have < n; ++have) out.push_back(' ');
  return out;
}

std::string ArgAt(const front::Words& words, std::size_t i) { return i < words.size() ? words[i] : std::string(); }

bool HasWord(const front::Words& words, std::string_view word) {
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}

// One path segment: every byte outside the unreserved set escaped, and a
// segment of dots alone ("." or "..", which a server or proxy would resolve
// against the path) written with its dots escaped.
std::string Segment(std::string_view id) {
  if (id.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) out += "%2E";
    return out;
  }
  return gateway::PathEscape(id);
}

base::Result<std::string> WsUrl(const gateway::Client& c, std::string_view head, std::string_view id,
                                std::string_view tail) {
  std::string path(head);
  if (!id.empty()) path += Segment(id);
  path += tail;
  return c.Url(path);
}

base::Error NeedPrefix(std::string_view prefix, const std::string& usage) {
  if (vocab::text::TrimSpace(prefix).empty()) return base::Error::New(usage);
  return {};
}

}  // namespace workcmds
