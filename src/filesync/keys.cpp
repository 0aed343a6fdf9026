#include "filesync/keys.h"

#include <algorithm>
#include <array>
#include <string>

#include "vocab/text_util.h"

namespace filesync {
namespace {

constexpr std::string_view kDashes = "-----";

// The marker line of a private-key block: "-----begin ", or "-----end ",
// then text holding "private key", then "-----" (already lower-cased and
// trimmed).
bool IsKeyMarker(std::string_view line, std::string_view word) {
  std::string head = std::string(kDashes) + std::string(word) + " ";
  if (line.size() < head.size() + kDashes.size()) return false;
  if (line.substr(0, head.size()) != head) return false;
  if (line.substr(line.size() - kDashes.size()) != kDashes) return false;
  std::string_view between = line.substr(head.size(), line.size() - head.size() - kDashes.size());
  return between.find("private key") != std::string_view::npos;
}

// A block between an opening and a closing marker with at least one line
// that is not blank.
bool HasKeyBlock(std::string_view content) {
  bool open = false;
  bool filled = false;
  std::size_t at = 0;
  while (at <= content.size()) {
    std::size_t nl = content.find('\n', at);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view raw = vocab::text::TrimSpace(content.substr(at, nl - at));
    at = nl + 1;
    if (raw.find(kDashes) == std::string_view::npos) {
      if (open && !raw.empty()) filled = true;
      continue;
    }
    std::string line = vocab::text::AsciiLower(raw);
    if (open && IsKeyMarker(line, "end")) {
      if (filled) return true;
      open = false;
      continue;
    }
    if (open) {
      filled = true;
      continue;
    }
    if (IsKeyMarker(line, "begin")) {
      open = true;
      filled = false;
    }
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A JSON string member of one of the key names whose value holds a key
// block (`lower` is the lower-cased content).
bool HasKeyMember(std::string_view lower) {
  static constexpr std::array<std::string_view, 5> kNames = {"\"private_key\"", "\"privatekey\"",
                                                             "\"private_key_pem\"", "\"client_private_key\"",
                                                             "\"signing_key\""};
  for (std::string_view name : kNames) {
    for (std::size_t at = lower.find(name); at != std::string_view::npos; at = lower.find(name, at + 1)) {
      std::size_t i = at + name.size();
      while (i < lower.size() && IsBlank(lower[i])) ++i;
      if (i >= lower.size() || lower[i] != ':') continue;
      ++i;
      while (i < lower.size() && IsBlank(lower[i])) ++i;
      if (i >= lower.size() || lower[i] != '"') continue;
      std::size_t start = ++i;
      while (i < lower.size() && lower[i] != '"') i += lower[i] == '\\' ? 2 : 1;
      std::string_view value = lower.substr(start, std::min(i, lower.size()) - start);
      if (value.find("-----begin") != std::string_view::npos && value.find("private key") != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool ContainsPrivateKeyMaterial(std::string_view content) {
  // Both forms need five hyphens: most files are settled by one search.
  if (content.find(kDashes) == std::string_view::npos) return false;
  if (HasKeyBlock(content)) return true;
  return HasKeyMember(vocab::text::AsciiLower(content));
}

}  // namespace filesync
