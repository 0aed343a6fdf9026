#include "vocab/win_line.h"

#include <algorithm>

#include "base/text.h"
#include "vocab/win_path.h"

namespace vocab {
namespace {

bool CmdWordBreak(char c) { return std::string_view(" \t\r\n\"&|<>(=,;").find(c) != std::string_view::npos; }

// A cmd variable's name between two percent signs: no blanks, quotes or
// operators in it, and not a batch argument ("%1").
bool CmdVariableName(std::string_view name) {
  if (name.empty() || name.size() > 64 || (name[0] >= '0' && name[0] <= '9')) return false;
  return name.find_first_of(" \t\r\n\"'&|<>^%${}`") == std::string_view::npos;
}

// The root of the workspace's path with '/' separators ("C:/",
// "//server/share/"); "" when the workspace's path has none.
std::string SlashedRoot(std::string_view root) {
  const std::string full = WinFullPath(root);
  std::string r = full.substr(0, WinRootLength(full));
  std::replace(r.begin(), r.end(), '\\', '/');
  return r;
}

struct RawWord {
  std::string_view text;
  std::size_t at = 0;
};

// The words of a step as cmd splits them: at blanks outside double quotes.
std::vector<RawWord> CmdWords(std::string_view step) {
  std::vector<RawWord> out;
  std::size_t i = 0;
  while (i < step.size()) {
    while (i < step.size() && (step[i] == ' ' || step[i] == '\t')) ++i;
    if (i >= step.size()) break;
    std::size_t j = i;
    bool quoted = false;
    while (j < step.size() && (quoted || (step[j] != ' ' && step[j] != '\t'))) {
      if (step[j] == '"') quoted = !quoted;
      ++j;
    }
    out.push_back({step.substr(i, j - i), i});
    i = j;
  }
  return out;
}

}  // namespace

std::string WinReadableLine::Original(std::string_view line, std::string_view piece) const {
  if (piece.empty()) return {};
  const std::size_t at = text.find(piece);
  if (at == std::string::npos) return std::string(piece);
  const std::size_t b = from[at], e = to[at + piece.size() - 1];
  if (b >= e || e > line.size()) return std::string(piece);
  return std::string(line.substr(b, e - b));
}

std::string WinReadableLine::AsWritten(std::string_view line, std::string message) const {
  static constexpr std::string_view kOpen = "（", kClose = "）";
  for (std::size_t at = message.find(kOpen); at != std::string::npos; at = message.find(kOpen, at)) {
    at += kOpen.size();
    const std::size_t end = message.find(kClose, at);
    if (end == std::string::npos) break;
    const std::string quoted = message.substr(at, end - at);
    const std::string written = text.find(quoted) == std::string::npos ? quoted : Original(line, quoted);
    message.replace(at, quoted.size(), written);
    at += written.size();
  }
  for (const auto& [read, written] : variables) {
    for (std::size_t at = message.find(read); at != std::string::npos; at = message.find(read, at + written.size())) {
      message.replace(at, read.size(), written);
    }
  }
  return message;
}

WinReadableLine ReadableWindowsLine(std::string_view line, std::string_view root) {
  WinReadableLine out;
  const std::string drive_root = SlashedRoot(root);
  auto emit = [&](std::string_view s, std::size_t b, std::size_t e) {
    out.text.append(s);
    out.from.insert(out.from.end(), s.size(), b);
    out.to.insert(out.to.end(), s.size(), e);
  };
  auto flag = [&](std::string_view what) {
    if (out.unreadable.empty()) out.unreadable = std::string(what);
  };
  bool dq = false, sq = false;
  std::size_t sq_at = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t b = i;
    char c = line[i];
    if (c == '"') {
      dq = !dq;
      emit("\"", b, ++i);
      continue;
    }
    if (!dq && c == '\'') {
      sq = !sq;
      sq_at = i;
    } else if (!dq && sq && std::string_view("&|<>").find(c) != std::string_view::npos) {
      // cmd takes single quotes as plain characters and runs what follows
      // the operator; PowerShell and sh keep it inside the string.
      const std::size_t end = line.find('\'', i);
      flag(line.substr(sq_at, end == std::string_view::npos ? std::string_view::npos : end - sq_at + 1));
    }
    if (!dq && c == '^') {
      if (i + 1 >= line.size()) break;  // a caret at the end escapes nothing
      const char e = line[i + 1];
      if (e == '\n' || (e == '\r' && i + 2 < line.size() && line[i + 2] == '\n')) {
        i += e == '\n' ? 2 : 3;  // the line goes on
        continue;
      }
      if (e == '"') flag("^\"");  // a quote cmd takes literally, the readers as a quote
      c = e;
      ++i;
    }
    if (c == '\\') {
      const bool unc = i + 1 < line.size() && line[i + 1] == '\\';
      const bool word_start = out.text.empty() || CmdWordBreak(out.text.back());
      // "\x" is on the drive of the folder the line runs in.
      emit(word_start && !unc && !drive_root.empty() ? std::string_view(drive_root) : "/", b, i + 1);
      ++i;
      continue;
    }
    if (c == '%') {
      const std::size_t close = line.find('%', i + 1);
      if (close != std::string_view::npos && CmdVariableName(line.substr(i + 1, close - i - 1))) {
        const std::string name(line.substr(i + 1, close - i - 1));
        out.variables.emplace_back("${" + name + "}", "%" + name + "%");
        emit(out.variables.back().first, b, close + 1);
        i = close + 1;
        continue;
      }
    }
    emit(std::string_view(&c, 1), b, i + 1);
    ++i;
  }
  return out;
}

WinLaunch WindowsLaunch(std::string_view step) {
  WinLaunch out;
  std::vector<RawWord> w = CmdWords(step);
  if (w.empty()) return out;
  std::string first = base::AsciiLower(w[0].text);
  if (!first.empty() && first[0] == '@') first.erase(0, 1);
  std::size_t k = 1;
  if (first == "call") {
    out.how = "call";
  } else if (first == "start") {
    out.how = "start";
    if (k < w.size() && w[k].text.starts_with('"')) ++k;  // the window's title
    for (; k < w.size() && w[k].text.starts_with('/'); ++k) {
      const std::string s = base::AsciiLower(w[k].text);
      if (s.starts_with("/d")) {
        out.new_folder = true;
        if (s == "/d") ++k;
      } else if (s == "/node" || s == "/affinity") {
        ++k;
      }
    }
  } else {
    return out;
  }
  if (k < w.size()) out.command = std::string(base::Trim(step.substr(w[k].at)));
  return out;
}

}  // namespace vocab
