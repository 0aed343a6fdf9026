#include "runtimes/progress_phrases.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "vocab/text_util.h"
#include "vocab/turn_marker.h"

namespace runtimes {

namespace text = vocab::text;

namespace {

constexpr std::size_t kProgressRunes = 78;
constexpr std::size_t kDetailRunes = 900;

constexpr std::array<std::string_view, 30> kTestHeads = {
    "go test",      "npm test",          "npm run test",          "yarn test",         "pnpm test",
    "pytest",       "cargo test",        "swift test",            "xcodebuild test",   "make test",
    "bundle exec rspec", "jest",         "vitest",                "npx jest",          "npx vitest",
    "uv run pytest", "poetry run pytest", "pipenv run pytest",    "tox",               "dotnet test",
    "ctest",        "mix test",          "rspec",                 "phpunit",           "vendor/bin/phpunit",
    "./vendor/bin/phpunit", "flutter test", "dart test",          "rake test",         "bundle exec rake test",
};
constexpr std::string_view kAfterHead = "\t\n &);|";
constexpr std::array<std::string_view, 8> kListingFlags = {
    "--collect-only", "--co", "--list-tests", "--listtests", "--list", "--dry-run", "--dryrun", "--compile-only",
};
constexpr std::array<std::string_view, 2> kPythonTestModules = {"unittest", "pytest"};
constexpr std::array<std::string_view, 3> kPythonPrefixes = {"python", "pypy", "py"};
constexpr std::array<std::string_view, 5> kSeparators = {" && ", " || ", " ; ", "; ", " | "};
constexpr std::array<std::string_view, 9> kShells = {"sh", "ash", "csh", "ksh", "zsh", "bash", "dash", "fish", "tcsh"};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view AfterLastSlash(std::string_view s) {
  std::size_t k = s.find_last_of("/\\");
  return k == std::string_view::npos ? s : s.substr(k + 1);
}

// The last element of a path written with either separator.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  return AfterLastSlash(p);
}

std::string ClipRunesEllipsis(std::string s, std::size_t n) {
  if (base::RuneCount(s) <= n) return s;
  return base::ClipRunes(s, n) + "…";
}

bool IsControl(char32_t r) { return r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0); }

std::string Clean(std::string_view s, bool keep_lines) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII, the bulk of most texts, is kept as it is in one step.
    std::size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 && static_cast<unsigned char>(s[run]) < 0x7f) {
      ++run;
    }
    if (run != i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s, i);
    std::size_t n = d.size == 0 ? 1 : d.size;
    if (!d.valid) {
      base::AppendRune(out, base::kRuneError);
    } else if (d.rune == '\r' && keep_lines) {
      // dropped: CR LF line ends read as LF
    } else if (IsControl(d.rune) && !(d.rune == '\n' || d.rune == '\t' ||
                                      (!keep_lines && (d.rune == '\r' || d.rune == '\v' || d.rune == '\f')))) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Str(base::JsonView j, const char* key) { return std::string(j[key].str()); }

std::string FirstNonEmpty(std::string a, std::string b) { return a.empty() ? std::move(b) : std::move(a); }

}  // namespace

std::string CleanDetail(std::string_view s) { return Clean(s, true); }

namespace {

// Clean(s, false) split into fields, joined by single blanks and clipped
// to n runes with "…", in one pass that stops as soon as the clip is known.
std::string CleanJoinClip(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t runes = 0;
  bool blank = false;  // a blank is owed before the next rune
  // Appends one rune (after an owed blank); false when the text has more
  // than n runes.
  auto put = [&](std::string_view rune) {
    if (blank) {
      blank = false;
      if (runes == n) return false;
      out += ' ';
      ++runes;
    }
    if (runes == n) return false;
    out.append(rune);
    ++runes;
    return true;
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c > 0x20 && c < 0x7f) {
      if (!put(s.substr(i, 1))) return out + "…";
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s, i);
    const std::size_t len = d.size == 0 ? 1 : d.size;
    const bool kept_control = d.rune == '\n' || d.rune == '\t' || d.rune == '\r' || d.rune == '\v' || d.rune == '\f';
    if (!d.valid || (IsControl(d.rune) && !kept_control)) {
      if (!put("\xEF\xBF\xBD")) return out + "…";
    } else if (text::IsSpaceRune(d.rune)) {
      blank = runes != 0;
    } else if (!put(s.substr(i, len))) {
      return out + "…";
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string ClipProgress(std::string_view s) {
  return CleanJoinClip(vocab::StripProtocolMarkers(s), kProgressRunes);
}

std::string ClipDetail(std::string_view s) { return ClipRunesEllipsis(CleanDetail(s), kDetailRunes); }

std::string NormalizeToolName(std::string_view name) {
  if (name == "edit" || name == "replace") return "Edit";
  if (name == "read_file" || name == "read_many_files") return "Read";
  if (name == "write_file") return "Write";
  if (name == "run_shell_command") return "Bash";
  if (EndsWith(name, "marrowbay_read")) return "Read";
  if (EndsWith(name, "marrowbay_write")) return "Write";
  if (EndsWith(name, "marrowbay_edit")) return "Edit";
  if (EndsWith(name, "marrowbay_exec")) return "Bash";
  return std::string(name);
}

ProgressItem ToolPhrase(std::string_view raw_name, base::JsonView input) {
  const std::string name = NormalizeToolName(raw_name);
  if (name.empty()) return {};
  if (name == "Glob" || name == "Grep") {
    std::string target = FirstNonEmpty(Str(input, "pattern"), Str(input, "query"));
    return {"read", ClipProgress("搜 " + ClipProgress(target)), CleanDetail(target)};
  }
  if (name == "Read") {
    std::string target = FirstNonEmpty(Str(input, "file_path"), Str(input, "path"));
    return {"read", ClipProgress("读 " + std::string(LastElement(target))), CleanDetail(target)};
  }
  if (name == "Bash") {
    std::string cmd(text::TrimSpace(Str(input, "command")));
    return {LooksLikeTest(cmd) ? "test" : "shell", "跑 shell 命令", ClipDetail(cmd)};
  }
  if (name == "Write" || name == "Edit" || name == "NotebookEdit") {
    std::string target = FirstNonEmpty(Str(input, "file_path"), Str(input, "path"));
    return {"edit", ClipProgress("改 " + std::string(LastElement(target))), CleanDetail(target)};
  }
  if (name == "WebFetch" || name == "WebSearch") {
    std::string target = FirstNonEmpty(Str(input, "url"), Str(input, "query"));
    return {"web", ClipProgress("联网查 " + ClipProgress(target)), CleanDetail(target)};
  }
  return {"other", ClipProgress(name), {}};
}

bool StartsWithShell(std::string_view command) {
  auto words = text::Fields(text::TrimSpace(command));
  if (words.empty()) return false;
  std::string_view w = AfterLastSlash(words[0]);
  if (EndsWith(w, ".exe")) w.remove_suffix(4);
  std::string lower = base::ToLower(w);
  for (auto s : kShells) {
    if (lower == s) return true;
  }
  return false;
}

std::string UnwrapShell(std::string_view command) {
  if (!StartsWithShell(command)) return std::string(command);
  for (std::string_view marker : {"-lc ", "-c ", "-lic ", "-ic "}) {
    std::size_t k = command.find(marker);
    if (k == std::string_view::npos) continue;
    std::string_view rest = text::TrimSpace(command.substr(k + marker.size()));
    if (rest.size() > 1 && (rest.front() == '\'' || rest.front() == '"') && rest.back() == rest.front()) {
      rest = rest.substr(1, rest.size() - 2);
    }
    return std::string(rest);
  }
  return std::string(command);
}

std::vector<std::string> CommandSegments(std::string_view t) {
  std::vector<std::string> pieces{std::string(text::TrimSpace(t))};
  if (pieces[0].empty()) pieces.clear();
  for (std::string_view sep : kSeparators) {
    std::vector<std::string> next;
    for (const auto& p : pieces) {
      std::size_t start = 0;
      while (true) {
        std::size_t k = p.find(sep, start);
        std::string_view part = std::string_view(p).substr(start, k == std::string::npos ? std::string::npos : k - start);
        part = text::TrimSpace(part);
        if (!part.empty()) next.emplace_back(part);
        if (k == std::string::npos) break;
        start = k + sep.size();
      }
    }
    pieces = std::move(next);
  }
  return pieces;
}

bool IsPythonInterpreter(std::string_view word) {
  std::string lower = base::ToLower(word);
  std::string_view w = AfterLastSlash(lower);
  if (EndsWith(w, ".exe")) w.remove_suffix(4);
  for (auto prefix : kPythonPrefixes) {
    if (!StartsWith(w, prefix)) continue;
    for (char c : w.substr(prefix.size())) {
      if (!((c >= '0' && c <= '9') || c == '.')) return false;
    }
    return true;
  }
  return false;
}

std::string InterpreterModuleTestHead(std::string_view segment) {
  auto words = text::Fields(segment);
  if (words.size() < 3 || !IsPythonInterpreter(words[0])) return {};
  std::size_t pos = (StartsWith(words[1], "-3") || StartsWith(words[1], "-2")) ? 2 : 1;
  if (pos + 1 >= words.size() || words[pos] != "-m") return {};
  for (auto m : kPythonTestModules) {
    if (words[pos + 1] == m) return "python -m " + std::string(m);
  }
  return {};
}

std::string TestHeadOf(std::string_view t) {
  for (const auto& seg : CommandSegments(t)) {
    for (auto head : kTestHeads) {
      if (!StartsWith(seg, head)) continue;
      if (seg.size() == head.size() || kAfterHead.find(seg[head.size()]) != std::string_view::npos) {
        return std::string(head);
      }
    }
    std::string h = InterpreterModuleTestHead(seg);
    if (!h.empty()) return h;
  }
  return {};
}

std::vector<std::string> FieldsForTestFlags(std::string_view t) {
  std::string s(t);
  for (char& c : s) {
    if (c == '\'') c = ' ';
  }
  std::vector<std::string> out;
  for (auto w : text::Fields(s)) out.emplace_back(w);
  return out;
}

bool LooksLikeTest(std::string_view command) {
  std::string unwrapped = UnwrapShell(text::TrimSpace(command));
  std::string t = base::ToLower(text::TrimSpace(unwrapped));
  std::string head = TestHeadOf(t);
  if (head.empty()) return false;
  auto words = FieldsForTestFlags(t);
  for (const auto& w : words) {
    for (auto f : kListingFlags) {
      if (w == f || (StartsWith(w, f) && w.size() > f.size() && w[f.size()] == '=')) return false;
    }
  }
  if (head == "go test") {
    for (const auto& w : words) {
      if (w == "-c") return false;
    }
  }
  return true;
}

}  // namespace runtimes
