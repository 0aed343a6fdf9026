#include "runtimes/progress_phrases.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/ascii_run.h"
#include "base/unicode.h"
#include "platform/core/per_thread.h"
#include "vocab/shell_invocation.h"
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

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view AfterLastSlash(std::string_view s) {
  // A plain loop: find_last_of looks each byte up in its set with a call.
  for (std::size_t k = s.size(); k > 0; --k) {
    if (s[k - 1] == '/' || s[k - 1] == '\\') return s.substr(k);
  }
  return s;
}

// Whether s holds one of the bytes every command separator holds; eight
// bytes a step (a word holds byte b when word ^ b...b holds a zero byte).
bool HoldsSeparatorByte(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if ((zero_byte(w ^ (kOnes * '&')) | zero_byte(w ^ (kOnes * '|')) | zero_byte(w ^ (kOnes * ';'))) != 0) return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '&' || s[i] == '|' || s[i] == ';') return true;
  }
  return false;
}

// The last element of a path written with either separator.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  return AfterLastSlash(p);
}

bool IsControl(char32_t r) { return r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0); }

// Clean(s, true) cut to its first n runes and "…" when it has more, in one
// pass that stops as soon as the cut is known: a long tool output is looked
// at only as far as the cut.
void CleanDetailClip(std::string& out, std::string_view s, std::size_t n) {
  out.clear();
  out.reserve(std::min(s.size(), n) + 3);
  std::size_t runes = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII, one rune a byte, goes in as far as the cut; the run
    // is looked at no further than one past the cut.
    const std::size_t look_to = std::min(s.size(), i + (n - runes) + 1);
    const std::size_t run = base::PrintableAsciiEnd(s, i, look_to);
    if (run != i) {
      if (run - i > n - runes) {
        out.append(s.substr(i, n - runes));
        out += "…";
        return;
      }
      out.append(s.substr(i, run - i));
      runes += run - i;
      i = run;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s, i);
    const std::size_t len = d.size == 0 ? 1 : d.size;
    // A CR is dropped (CR LF line ends read as LF); every other rune
    // (kept, or U+FFFD for a control or a broken sequence) counts one.
    if (d.valid && d.rune == '\r') {
      i += len;
      continue;
    }
    if (runes == n) {
      out += "…";
      return;
    }
    if (!d.valid || (IsControl(d.rune) && d.rune != '\n' && d.rune != '\t')) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(i, len));
    }
    ++runes;
    i += len;
  }
}

void Clean(std::string& out, std::string_view s, bool keep_lines) {
  // Printable ASCII, the bulk of most texts, is kept as it is; a text of
  // nothing else is the result.
  std::size_t i = base::PrintableAsciiEnd(s, 0, s.size());
  if (i == s.size()) {
    out.assign(s);
    return;
  }
  out.clear();
  out.reserve(s.size());
  out.append(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t run = base::PrintableAsciiEnd(s, i, s.size());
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
}

std::string_view Str(base::JsonView j, const char* key) { return j[key].str(); }

std::string_view FirstNonEmpty(std::string_view a, std::string_view b) { return a.empty() ? b : a; }

}  // namespace

std::string CleanDetail(std::string_view s) {
  std::string out;
  Clean(out, s, true);
  return out;
}

void CleanDetailTo(std::string& out, std::string_view s) { Clean(out, s, true); }

namespace {

// Clean(s, false) split into fields, joined by single blanks and clipped
// to n runes with "…", in one pass that stops as soon as the clip is known.
void CleanJoinClip(std::string& out, std::string_view s, std::size_t n) {
  out.clear();
  // Room for the whole result at once: n runes of at most four bytes (an
  // invalid byte becomes three) and the ellipsis; a short text is left to
  // the string's own room.
  if (s.size() > out.capacity()) out.reserve(std::min(s.size() * 3, n * 4) + 3);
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
  auto clipped = [&out] { out += "…"; };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c > 0x20 && c < 0x7f) {
      // A run of printable ASCII words joined by single blanks goes in at
      // once (its blanks are what the joining would put there); it is
      // looked at only as far as the clip could fall.
      const std::size_t look_to = std::min(s.size(), i + 2 + (n - runes));
      const std::size_t end = base::SingleSpacedAsciiEnd(s, i + 1, look_to);
      if (!put(s.substr(i, 1))) return clipped();
      const std::size_t rest = std::min(end - i - 1, n - runes);
      out.append(s.substr(i + 1, rest));
      runes += rest;
      if (rest < end - i - 1) return clipped();
      i = end;
      continue;
    }
    if (c < 0x80) {
      // The ASCII white space (the blank and \t..\r) owes a blank; the
      // other controls and DEL become U+FFFD.
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        blank = runes != 0;
      } else if (!put("\xEF\xBF\xBD")) {
        return clipped();
      }
      ++i;
      continue;
    }
    base::DecodedRune d = base::DecodeRune(s, i);
    const std::size_t len = d.size == 0 ? 1 : d.size;
    const bool kept_control = d.rune == '\n' || d.rune == '\t' || d.rune == '\r' || d.rune == '\v' || d.rune == '\f';
    if (!d.valid || (IsControl(d.rune) && !kept_control)) {
      if (!put("\xEF\xBF\xBD")) return clipped();
    } else if (text::IsSpaceRune(d.rune)) {
      blank = runes != 0;
    } else if (!put(s.substr(i, len))) {
      return clipped();
    }
    i += len;
  }
}

}  // namespace

void ClipProgressTo(std::string& out, std::string_view s) {
  if (!vocab::MayHoldProtocolMarkers(s)) return CleanJoinClip(out, s, kProgressRunes);
  CleanJoinClip(out, vocab::StripProtocolMarkers(s), kProgressRunes);
}

void ClipProgressTo(std::string& out, std::string_view head, std::string_view s) {
  // The two are put together in a text kept by the thread (a large one is
  // let go after use).
  struct Joined {};
  std::string& joined = platform::PerThread<std::string, Joined>();
  joined.assign(head);
  joined.append(s);
  ClipProgressTo(out, joined);
  if (joined.capacity() > (64u << 10)) std::string().swap(joined);
}

std::string ClipProgress(std::string_view s) {
  std::string out;
  ClipProgressTo(out, s);
  return out;
}

std::string ClipProgress(std::string_view head, std::string_view s) {
  std::string out;
  ClipProgressTo(out, head, s);
  return out;
}

void ClipDetailTo(std::string& out, std::string_view s) { CleanDetailClip(out, s, kDetailRunes); }

std::string ClipDetail(std::string_view s) {
  std::string out;
  ClipDetailTo(out, s);
  return out;
}

namespace {

// NormalizeToolName without a copy: one of the constant names or `name`.
std::string_view NormalizedToolName(std::string_view name) {
  if (name == "edit" || name == "replace") return "Edit";
  if (name == "read_file" || name == "read_many_files") return "Read";
  if (name == "write_file") return "Write";
  if (name == "run_shell_command") return "Bash";
  if (EndsWith(name, "marrowbay_read")) return "Read";
  if (EndsWith(name, "marrowbay_write")) return "Write";
  if (EndsWith(name, "marrowbay_edit")) return "Edit";
  if (EndsWith(name, "marrowbay_exec")) return "Bash";
  return name;
}

}  // namespace

std::string NormalizeToolName(std::string_view name) { return std::string(NormalizedToolName(name)); }

void ToolPhraseTo(ProgressItem& out, std::string_view raw_name, base::JsonView input) {
  // The input's texts are read where they lie in the call's document; the
  // item's texts are written over in place.
  const std::string_view name = NormalizedToolName(raw_name);
  // A clipped target inside a clipped phrase goes through a text kept by
  // the thread (at most 78 runes).
  struct Inner {};
  std::string& inner = platform::PerThread<std::string, Inner>();
  if (name.empty()) {
    out.kind.clear();
    out.action.clear();
    out.detail.clear();
    return;
  }
  if (name == "Glob" || name == "Grep") {
    std::string_view target = FirstNonEmpty(Str(input, "pattern"), Str(input, "query"));
    out.kind.assign("read");
    ClipProgressTo(inner, target);
    ClipProgressTo(out.action, "搜 ", inner);
    CleanDetailTo(out.detail, target);
    return;
  }
  if (name == "Read") {
    std::string_view target = Str(input, "file_path");
    if (target.empty()) target = Str(input, "path");
    out.kind.assign("read");
    ClipProgressTo(out.action, "读 ", LastElement(target));
    CleanDetailTo(out.detail, target);
    return;
  }
  if (name == "Bash") {
    std::string_view cmd = text::TrimSpace(Str(input, "command"));
    out.kind.assign(LooksLikeTest(cmd) ? "test" : "shell");
    out.action.assign("跑 shell 命令");
    ClipDetailTo(out.detail, cmd);
    return;
  }
  if (name == "Write" || name == "Edit" || name == "NotebookEdit") {
    std::string_view target = Str(input, "file_path");
    if (target.empty()) target = Str(input, "path");
    out.kind.assign("edit");
    ClipProgressTo(out.action, "改 ", LastElement(target));
    CleanDetailTo(out.detail, target);
    return;
  }
  if (name == "WebFetch" || name == "WebSearch") {
    std::string_view target = FirstNonEmpty(Str(input, "url"), Str(input, "query"));
    out.kind.assign("web");
    ClipProgressTo(inner, target);
    ClipProgressTo(out.action, "联网查 ", inner);
    CleanDetailTo(out.detail, target);
    return;
  }
  out.kind.assign("other");
  ClipProgressTo(out.action, name);
  out.detail.clear();
}

ProgressItem ToolPhrase(std::string_view name, base::JsonView input) {
  ProgressItem out;
  ToolPhraseTo(out, name, input);
  return out;
}

namespace {

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// The first white-space separated word of a trimmed text, as text::Fields
// would give it.
std::string_view FirstWord(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A byte past ASCII may start a white-space rune: the general reader decides.
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      auto words = text::Fields(s);
      return words.empty() ? std::string_view() : words[0];
    }
    if (IsAsciiSpace(s[i])) return s.substr(0, i);
  }
  return s;
}

// Whether a word names a shell, in any case (a word past ASCII is lowered
// as Unicode text, where some letters lower to ASCII ones).
bool IsShellWord(std::string_view w) {
  for (char c : w) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      std::string lower = base::ToLower(w);
      for (auto s : vocab::ShellPrograms()) {
        if (lower == s) return true;
      }
      return false;
    }
  }
  for (auto s : vocab::ShellPrograms()) {
    if (s.size() != w.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size() && same; ++i) same = AsciiLower(w[i]) == s[i];
    if (same) return true;
  }
  return false;
}

// UnwrapShell without a copy: the command or a part of it.
std::string_view UnwrapShellView(std::string_view command) {
  if (!StartsWithShell(command)) return command;
  for (std::string_view marker : {"-lc ", "-c ", "-lic ", "-ic "}) {
    std::size_t k = command.find(marker);
    if (k == std::string_view::npos) continue;
    std::string_view rest = text::TrimSpace(command.substr(k + marker.size()));
    if (rest.size() > 1 && (rest.front() == '\'' || rest.front() == '"') && rest.back() == rest.front()) {
      rest = rest.substr(1, rest.size() - 2);
    }
    return rest;
  }
  return command;
}

// t.find(separator, start), looking only where the separator's first byte
// other than a blank (one of & | ;) lies.
std::size_t FindSeparator(std::string_view t, std::string_view separator, std::size_t start) {
  const std::size_t key = separator.front() == ' ' ? 1 : 0;
  for (std::size_t from = start + key; from < t.size();) {
    const void* hit = std::memchr(t.data() + from, separator[key], t.size() - from);
    if (hit == nullptr) return std::string_view::npos;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
    if (t.substr(at - key, separator.size()) == separator) return at - key;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Calls f on each segment of a command text (CommandSegments below) in
// order, without copies: the text is split at each separator in turn, every
// part trimmed and empty parts left out. Stops when f returns true.
template <class F>
bool ForEachSegment(std::string_view t, std::size_t sep, F& f) {
  t = text::TrimSpace(t);
  if (t.empty()) return false;
  // Every separator holds one of these.
  if (sep == kSeparators.size() || !HoldsSeparatorByte(t)) return f(t);
  for (std::size_t start = 0;;) {
    const std::size_t k = FindSeparator(t, kSeparators[sep], start);
    if (ForEachSegment(t.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start), sep + 1, f)) {
      return true;
    }
    if (k == std::string_view::npos) return false;
    start = k + kSeparators[sep].size();
  }
}

constexpr std::array<std::string_view, 2> kPythonTestHeads = {"python -m unittest", "python -m pytest"};

// Whether a text may hold "py" in any case; texts past ASCII always may.
bool MayHoldPy(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    if (AsciiLower(c) == 'p' && i + 1 < s.size() && AsciiLower(s[i + 1]) == 'y') return true;
  }
  return false;
}

// InterpreterModuleTestHead as one of kPythonTestHeads; empty when none.
std::string_view InterpreterModuleTestHeadView(std::string_view segment) {
  // Every interpreter name starts with "py".
  if (!MayHoldPy(segment)) return {};
  auto words = text::Fields(segment);
  if (words.size() < 3 || !IsPythonInterpreter(words[0])) return {};
  std::size_t pos = (StartsWith(words[1], "-3") || StartsWith(words[1], "-2")) ? 2 : 1;
  if (pos + 1 >= words.size() || words[pos] != "-m") return {};
  for (std::size_t i = 0; i < kPythonTestModules.size(); ++i) {
    if (words[pos + 1] == kPythonTestModules[i]) return kPythonTestHeads[i];
  }
  return {};
}

// For each first byte, the test heads that start with it (bit i: kTestHeads[i]).
constexpr std::array<std::uint32_t, 128> kHeadsByFirstByte = [] {
  static_assert(kTestHeads.size() <= 32);
  std::array<std::uint32_t, 128> by{};
  for (std::size_t i = 0; i < kTestHeads.size(); ++i) {
    by[static_cast<unsigned char>(kTestHeads[i].front()) & 0x7f] |= std::uint32_t{1} << i;
  }
  return by;
}();

// TestHeadOf without copies: the head is one of the constant texts.
std::string_view TestHeadView(std::string_view t) {
  std::string_view found;
  auto look = [&found](std::string_view seg) {
    // Only the heads that start with the segment's first byte are tried,
    // in their order.
    const auto first = static_cast<unsigned char>(seg.front());
    for (std::uint32_t heads = first < 0x80 ? kHeadsByFirstByte[first] : 0; heads != 0; heads &= heads - 1) {
      const std::string_view head = kTestHeads[static_cast<std::size_t>(std::countr_zero(heads))];
      if (!StartsWith(seg, head)) continue;
      if (seg.size() == head.size() || kAfterHead.find(seg[head.size()]) != std::string_view::npos) {
        found = head;
        return true;
      }
    }
    found = InterpreterModuleTestHeadView(seg);
    return !found.empty();
  };
  ForEachSegment(t, 0, look);
  return found;
}

}  // namespace

bool StartsWithShell(std::string_view command) {
  std::string_view w = AfterLastSlash(FirstWord(text::TrimSpace(command)));
  if (w.empty()) return false;
  if (EndsWith(w, ".exe")) w.remove_suffix(4);
  return IsShellWord(w);
}

std::string UnwrapShell(std::string_view command) { return std::string(UnwrapShellView(command)); }

std::vector<std::string> CommandSegments(std::string_view t) {
  std::vector<std::string> pieces;
  auto add = [&pieces](std::string_view seg) {
    pieces.emplace_back(seg);
    return false;
  };
  ForEachSegment(t, 0, add);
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
  return std::string(InterpreterModuleTestHeadView(segment));
}

std::string TestHeadOf(std::string_view t) { return std::string(TestHeadView(t)); }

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
  // Lowered into a text kept by the thread: ASCII in place, other text as
  // Unicode text (a large one is let go after use).
  // A text already in lower case is read where it lies.
  struct Lowered {};
  std::string& lowered = platform::PerThread<std::string, Lowered>();
  const std::string_view trimmed = text::TrimSpace(UnwrapShellView(text::TrimSpace(command)));
  unsigned bytes = 0;
  bool upper = false;
  for (char c : trimmed) {
    const auto u = static_cast<unsigned char>(c);
    bytes |= u;
    upper |= static_cast<unsigned>(u - 'A') < 26u;
  }
  const bool ascii_source = bytes < 0x80;
  std::string_view t = trimmed;
  if (ascii_source && upper) {
    lowered.assign(trimmed);
    for (char& c : lowered) c = AsciiLower(c);
    t = lowered;
  } else if (!ascii_source) {
    lowered = base::ToLower(trimmed);
    t = lowered;
  }
  struct Release {
    std::string& kept;
    ~Release() {
      if (kept.capacity() > (64u << 10)) std::string().swap(kept);
    }
  } release{lowered};
  const std::string_view head = TestHeadView(t);
  if (head.empty()) return false;
  // Every listing flag starts with "--"; "-c" matters to go test only.
  const bool go = head == "go test";
  if (t.find("--") == std::string::npos && !(go && t.find("-c") != std::string::npos)) return true;
  // The words, with quotes taken for spaces: a listing flag, or "-c" of
  // go test, makes it no test run.
  auto listing = [go](std::string_view w) {
    // Every listing flag, and "-c", starts with a dash.
    if (w.size() < 2 || w[0] != '-') return false;
    for (auto f : kListingFlags) {
      if (w == f || (StartsWith(w, f) && w.size() > f.size() && w[f.size()] == '=')) return true;
    }
    return go && w == "-c";
  };
  // (Lowering text past ASCII can give ASCII text.)
  const bool ascii =
      ascii_source || std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // The words as text::Fields would split them (ASCII white space only);
    // only those that start with a dash can matter, so the dashes are
    // looked for and a dash inside a word passed over.
    auto apart = [](char c) { return IsAsciiSpace(c) || c == '\''; };
    for (std::size_t i = t.find('-'); i != std::string_view::npos;) {
      std::size_t j = i + 1;
      if (i == 0 || apart(t[i - 1])) {
        while (j < t.size() && !apart(t[j])) ++j;
        if (listing(t.substr(i, j - i))) return false;
      }
      i = t.find('-', j);
    }
    return true;
  }
  std::string s(t);
  for (char& c : s) {
    if (c == '\'') c = ' ';
  }
  for (std::string_view w : text::Fields(s)) {
    if (listing(w)) return false;
  }
  return true;
}

}  // namespace runtimes
