/*
 * Breaks command text into segments, words, program heads, substitutions and output redirections,
 * and searches it for fragments. It works on the text alone and runs nothing. SplitLine supplies
 * the segment boundaries; ShellSegments lower-cases the text before splitting, and both
 * MaskQuotedData and SegmentHeads build on that. Words from ShellWords are cut at blanks only and
 * keep their quotes, so callers that need a quoted text join the words again. The functions share
 * no state beyond constant tables.
 */
#include "vocab/shell_segments.h"

#include "base/text.h"

#include "vocab/shell_invocation.h"
#include "vocab/shell_words.h"

#include <algorithm>
#include <array>

namespace vocab {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The characters that may stand directly before a match in the Contains functions. The slash lets
// "rm" match in "/bin/rm"; a hyphen is absent, so "rm" does not match in "x-rm".
bool IsWordBoundary(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '&': case '\'':
    case '(': case '/': case ';': case '=': case '\\': case '`': case '|':
      return true;
    default:
      return false;
  }
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Programs whose quoted arguments MaskQuotedData may blank as data.
constexpr std::array<std::string_view, 8> kQuotedDataHeads = {"git",  "echo", "printf", "grep",
                                                              "egrep", "fgrep", "rg", "ag"};
constexpr std::array<std::string_view, 5> kPrefixWords = {"env", "nohup", "time", "exec", "command"};
// Reserved words that may open a segment; the command follows them.
constexpr std::array<std::string_view, 10> kShellKeywords = {"if", "then", "else", "elif", "do",
                                                             "while", "until", "!", "{", "("};
// Options whose value is the following word, so that both are skipped together. A spelling such as
// --user=root carries its value itself, matches no entry and is skipped as a single word.
constexpr std::array<std::string_view, 16> kSudoValueOptions = {
    "-c",     "-d",      "-g",      "-h",      "-p",      "-r",      "-t",      "-u",
    "--type", "--user", "--host", "--role", "--chdir", "--group", "--prompt", "--other-user"};

std::string_view TrimChars(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

std::string JoinWords(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// Index of the program word after sudo-free prefix words, assignments and
// reserved words; words.size() when none.
std::size_t SkipPrefix(const std::vector<std::string_view>& words, std::size_t i) {
  while (i < words.size()) {
    std::string_view w = words[i];
    // Options of a prefix word are dropped with it, and -u takes its value along. In "env -u HOME
    // A=1 make" the index goes from 0 to 1, past -u and HOME to 3, past the assignment to 4, and
    // stops at make.
    if (In(kPrefixWords, w)) {
      ++i;
      while (i < words.size() && !words[i].empty() && words[i][0] == '-') {
        if (words[i] == "-u" && i + 1 < words.size()) ++i;
        ++i;
      }
    } else if (w.find('=') != std::string_view::npos && w[0] != '=') {
      ++i;
    } else if (In(kShellKeywords, w)) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

std::string AsciiLower(std::string_view text) { return base::AsciiLower(text); }

std::string_view TrimBlank(std::string_view s) { return base::Trim(s); }

// Returns views into the text, so the text must outlive the result. Quotes are ordinary characters
// here: 'a b' gives the two words 'a and b'.
std::vector<std::string_view> ShellWords(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Splits at blanks outside quotes and removes the quotes. A backslash is kept as an ordinary
// character, so C:\dir stays whole. Quoted and bare parts that touch form one word, an empty pair
// of quotes still gives an empty word, and an unclosed quote runs to the end.
std::vector<std::string> WindowsWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (IsSpace(c)) {
      if (in_word) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built in it.
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else {
      word += c;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

std::string_view BaseAfterSlash(std::string_view word) {
  auto p = word.rfind('/');
  return p == std::string_view::npos ? word : word.substr(p + 1);
}

// Accepts the bare name or a path that ends in it. The character before the suffix must be a
// slash, so "/bin/rm" matches "rm" but "farm" does not.
bool HeadIs(std::string_view head, std::string_view name) {
  if (head == name) return true;
  return head.size() > name.size() && head.substr(head.size() - name.size()) == name &&
         head[head.size() - name.size() - 1] == '/';
}

// Keeps the case of the text, unlike ShellSegments. The operator in front of a segment tells
// whether a pipe feeds it.
ShellSplit SplitShellSegments(std::string_view text) {
  ShellSplit out;
  for (auto& seg : SplitLine(text)) {
    if (seg.before == "|" || seg.before == "|&") out.has_pipe = true;
    out.segments.push_back(std::move(seg.text));
  }
  return out;
}

std::vector<std::string> ShellSegments(std::string_view text) {
  return SplitShellSegments(AsciiLower(text)).segments;
}

// Overwrites quoted contents with blanks of the same length, so the quotes and all offsets stay in
// place. It does so only when every segment starts with a listed program; otherwise the text comes
// back unchanged.
std::string MaskQuotedData(std::string_view text) {
  if (text.find_first_of("'\"") == std::string_view::npos) return std::string(text);
  for (const auto& seg : ShellSegments(text)) {
    auto words = ShellWords(seg);
    // Prefix words are not skipped here, so a line starting with env or sudo is left unmasked.
    std::string_view first = words.empty() ? std::string_view() : BaseAfterSlash(words[0]);
    if (!In(kQuotedDataHeads, first)) return std::string(text);
  }
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    char c = out[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    // Find the end of this quoted span (the closing quote, or the end).
    std::size_t j = i + 1;
    bool expands = false;
    while (j < out.size() && out[j] != c) {
      // Inside double quotes a backslash takes the next character with it, so an escaped quote
      // does not end the span and an escaped dollar does not count as an expansion. In single
      // quotes it is an ordinary character.
      if (c == '"' && out[j] == '\\' && j + 1 < out.size()) {
        j += 2;
        continue;
      }
      // The shell still runs or expands these inside double quotes, so such a span is not mere
      // data and stays readable.
      if (c == '"' && (out[j] == '$' || out[j] == '`')) expands = true;
      ++j;
    }
    if (!expands) {
      for (std::size_t k = i + 1; k < j && k < out.size(); ++k) out[k] = ' ';
    }
    i = j + 1;  // past the closing quote
  }
  return out;
}

// Finds the fragment at the start of the text or after a boundary character. For "rm -rf", the
// text "farm -rf" fails because an "a" stands before the match.
bool ContainsAtWordStart(std::string_view text, std::string_view fragment) {
  if (fragment.empty()) return false;
  std::size_t from = 0;
  while (true) {
    auto p = text.find(fragment, from);
    if (p == std::string_view::npos) return false;
    if (p == 0 || IsWordBoundary(text[p - 1])) return true;
    // Moving on by one character rather than by the fragment's length also tries occurrences that
    // overlap.
    from = p + 1;
  }
}

// Also checks the end of the match: "rm" is found in "rm;ls" but not in "rm-old" or "rm.txt". A
// fragment ending in a blank already closes its own word, so whatever follows is accepted.
bool ContainsWholeWord(std::string_view text, std::string_view fragment) {
  if (fragment.empty()) return false;
  bool open_end = fragment.back() == ' ';
  std::size_t from = 0;
  while (true) {
    auto p = text.find(fragment, from);
    if (p == std::string_view::npos) return false;
    if (p == 0 || IsWordBoundary(text[p - 1])) {
      std::size_t e = p + fragment.size();
      if (open_end || e >= text.size()) return true;
      char n = text[e];
      if (!IsWordChar(n) && n != '-' && n != '.') return true;
    }
    from = p + 1;
  }
}

// Looser at the end than ContainsWholeWord, since a hyphen or dot may follow. The needle ".env" is
// found in "a/.env.local" but not in "a/.envrc".
bool ContainsPathTail(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  std::size_t from = 0;
  while (true) {
    auto p = text.find(needle, from);
    if (p == std::string_view::npos) return false;
    if (p == 0 || IsWordBoundary(text[p - 1])) {
      std::size_t e = p + needle.size();
      if (e >= text.size() || !IsWordChar(text[e])) return true;
    }
    from = p + 1;
  }
}

// Drops sudo and its options and joins the rest with single blanks, so the original spacing is
// lost. "sudo -u root rm x" leaves "rm x".
SudoUnwrap SudoWrapped(std::string_view text) {
  SudoUnwrap out;
  auto words = ShellWords(text);
  if (words.empty() || words[0] != "sudo") return out;
  out.wrapped = true;
  std::size_t i = 1;
  while (i < words.size()) {
    std::string_view w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.empty() || w[0] != '-') break;
    if (In(kSudoValueOptions, w)) {
      i += 2;
    } else {
      ++i;
    }
  }
  // An option lacking its value moves the index past the end: "sudo -u" reaches 3 with two words.
  // The test is therefore >= and not equality.
  if (i >= words.size()) {
    out.bare = true;
    return out;
  }
  out.inner = JoinWords(words, i);
  return out;
}

// Names the program a segment starts and, for a shell given a command text, the programs in that
// text too: bash -c 'cd x && rm y' gives bash, cd, rm. The depth counts nested shells and stops
// the descent at 3, where a shell is reported as a plain head. Unwrapping sudo keeps the depth,
// but each time removes at least one word, so it ends as well.
std::vector<std::string> SegmentHeadsOf(std::string_view segment, int depth) {
  std::vector<std::string> out;
  auto words = ShellWords(segment);
  if (words.empty()) return out;
  SudoUnwrap su = SudoWrapped(JoinWords(words, 0));
  if (su.wrapped) {
    if (su.bare) return {"sudo"};
    return SegmentHeadsOf(su.inner, depth);
  }
  std::size_t i = SkipPrefix(words, 0);
  if (i >= words.size()) return out;
  std::string head(BaseAfterSlash(words[i]));
  if (IsShellProgram(head) && depth < 3) {
    const std::span<const std::string_view> args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    const ShellInvocation how = ReadShellInvocation(head, args);
    // A -c with nothing after it has no text to read, and the shell is then reported alone.
    if (how.HasText(args.size())) {
      // The words are split at blanks alone: the text runs to the end.
      std::string body = JoinWords(words, i + 1 + how.at);
      // Splitting at blanks left the outer quotes on the first and last word; with them on, the
      // text would be taken as one quoted piece.
      std::string_view b = TrimChars(TrimBlank(body), "'\"");
      std::vector<std::string> inner;
      for (const auto& seg : ShellSegments(b)) {
        auto h = SegmentHeadsOf(seg, depth + 1);
        inner.insert(inner.end(), h.begin(), h.end());
      }
      out.push_back(head);
      out.insert(out.end(), inner.begin(), inner.end());
      return out;
    }
  }
  out.push_back(std::move(head));
  return out;
}

std::vector<std::string> SegmentHeads(std::string_view command) {
  std::vector<std::string> out;
  for (const auto& seg : ShellSegments(command)) {
    auto h = SegmentHeadsOf(seg, 0);
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

// Gives the program word with its path and case kept, and does not look inside a shell's command
// text. Prefix words and sudo may alternate: "env A=1 sudo -u bob nohup make" gives make. The
// result is empty when no program follows.
std::string SegmentProgramWord(std::string_view segment) {
  auto words = ShellWords(segment);
  std::size_t i = 0;
  // sudo and its options stand before the program as well.
  while (i < words.size()) {
    std::size_t before = i;
    i = SkipPrefix(words, i);
    if (i < words.size() && words[i] == "sudo") {
      ++i;
      while (i < words.size()) {
        std::string_view w = words[i];
        if (w == "--") {
          ++i;
          break;
        }
        if (w.empty() || w[0] != '-') break;
        i += In(kSudoValueOptions, w) ? 2 : 1;
      }
    }
    // A round that skipped nothing has reached the program.
    if (i == before) break;
  }
  if (i >= words.size()) return {};
  std::string_view w = words[i];
  // "(cmd" and "{cmd" open a group; the program follows.
  while (!w.empty() && (w.front() == '(' || w.front() == '{')) w.remove_prefix(1);
  return std::string(w);
}

// Collects the bodies of $(…), backquotes, <(…) and >(…) in the order they open. A nested body
// appears within its outer one and again by itself: "echo $(a $(b))" gives "a $(b)" and then "b".
std::vector<std::string> CommandSubstitutions(std::string_view text) {
  struct Open {
    std::size_t body;  // start of the body
    bool record;       // a substitution (not a plain parenthesis)
    bool in_double;    // the double-quote state outside it
  };
  std::vector<std::pair<std::size_t, std::string>> found;
  std::vector<Open> stack;
  bool in_double = false;
  std::size_t backquote = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    // Nothing expands between single quotes, so the span is jumped over. Inside double quotes a
    // single quote is an ordinary character.
    if (c == '\'' && !in_double) {
      auto close = text.find('\'', i + 1);
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
      ++i;
      continue;
    }
    if (c == '`') {
      // Backquotes do not nest here: the second one closes the first. The scan still passes
      // through the body, so a $( inside it is recorded separately.
      if (backquote == std::string_view::npos) {
        backquote = i + 1;
      } else {
        found.emplace_back(backquote, std::string(text.substr(backquote, i - backquote)));
        backquote = std::string_view::npos;
      }
      ++i;
      continue;
    }
    if ((c == '$' || ((c == '<' || c == '>') && !in_double)) && i + 1 < text.size() &&
        text[i + 1] == '(') {
      // A substitution starts with its own quoting, even inside double quotes. The outer state is
      // saved here and restored at the closing parenthesis.
      stack.push_back({i + 2, true, in_double});
      in_double = false;
      i += 2;
      continue;
    }
    // Plain parentheses are tracked too; otherwise the inner one in "$(a (b) c)" would end the
    // substitution early.
    if (c == '(' && !in_double) {
      stack.push_back({i + 1, false, in_double});
      ++i;
      continue;
    }
    if (c == ')' && !in_double && !stack.empty()) {
      Open o = stack.back();
      stack.pop_back();
      if (o.record) found.emplace_back(o.body, std::string(text.substr(o.body, i - o.body)));
      in_double = o.in_double;
      ++i;
      continue;
    }
    ++i;
  }
  // A substitution left open still yields its body, up to the end of the text.
  if (backquote != std::string_view::npos) {
    found.emplace_back(backquote, std::string(text.substr(backquote)));
  }
  for (const auto& o : stack) {
    if (o.record) found.emplace_back(o.body, std::string(text.substr(std::min(o.body, text.size()))));
  }
  // Inner bodies close first and are found first, so sorting by start restores the order of
  // opening.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Lists each output operator with its target, quotes removed. "make 2>>log &>all 2>&1" gives "2>>"
// with log and "&>" with all; the last only duplicates a descriptor and is left out.
std::vector<Redirection> OutputRedirections(std::string_view text) {
  std::vector<Redirection> out;
  char quote = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (quote) {
      if (c == '\\' && quote == '"') {
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    bool amp = c == '&' && i + 1 < text.size() && text[i + 1] == '>';
    if (c != '>' && !amp) {
      ++i;
      continue;
    }
    // "<>" opens for reading and writing; process substitution ">(" is not a
    // redirection.
    std::size_t start = i;
    // A descriptor number written right before '>' belongs to the operator.
    if (c == '>') {
      std::size_t d = i;
      while (d > 0 && text[d - 1] >= '0' && text[d - 1] <= '9') --d;
      // The digits count as a descriptor only when they start a word: "2>x" has the operator "2>",
      // while in "file2>x" the 2 belongs to the name and the operator is ">".
      if (d < i && (d == 0 || IsSpace(text[d - 1]) || text[d - 1] == ';')) start = d;
    }
    std::size_t j = amp ? i + 2 : i + 1;
    if (j < text.size() && text[j] == '(' && !amp) {
      i = j;
      continue;
    }
    if (j < text.size() && (text[j] == '>' || text[j] == '|')) ++j;
    bool dup = false;
    if (!amp && j < text.size() && text[j] == '&') {
      // ">&N" and ">&-" duplicate or close a descriptor; ">&word" writes a file.
      std::size_t k = j + 1;
      while (k < text.size() && IsSpace(text[k])) ++k;
      if (k >= text.size() || text[k] == '-' || (text[k] >= '0' && text[k] <= '9')) dup = true;
      ++j;
    }
    Redirection r;
    r.op = std::string(text.substr(start, j - start));
    std::size_t k = j;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    // The target word runs to the next blank or separator outside quotes.
    std::string target;
    char q = 0;
    while (k < text.size()) {
      char t = text[k];
      if (q) {
        if (t == q) {
          q = 0;
        } else if (t == '\\' && q == '"' && k + 1 < text.size()) {
          target += text[++k];
        } else {
          target += t;
        }
        ++k;
        continue;
      }
      // An unquoted blank or operator ends the target, while quoted ones become part of it: >"a
      // b"c writes to "a bc".
      if (IsSpace(t) || t == ';' || t == '|' || t == '&' || t == '<' || t == '>' || t == ')') break;
      if (t == '"' || t == '\'') {
        q = t;
      } else if (t == '\\' && k + 1 < text.size()) {
        target += text[++k];
      } else {
        target += t;
      }
      ++k;
    }
    // The scan resumes at the character that ended the target, so ">a>b" gives two redirections.
    // This must come before the skip of duplicates, or the loop would meet the same operator again
    // without end.
    i = k > j ? k : j;
    if (dup) continue;
    r.target = std::move(target);
    out.push_back(std::move(r));
  }
  return out;
}

// On Windows the whole name is compared without regard to case. Elsewhere the standard output and
// error devices count as well, since they lead to streams the process already has.
bool IsNullDevice(std::string_view target, platform::Os os) {
  if (os == platform::Os::kWindows) return AsciiLower(target) == "nul";
  return target == "/dev/null" || target == "/dev/stdout" || target == "/dev/stderr";
}

// A redirection without a target has an empty name, which is no null device, so it stays in the
// result.
std::vector<Redirection> FileRedirections(std::string_view text, platform::Os os) {
  std::vector<Redirection> out;
  for (auto& r : OutputRedirections(text)) {
    if (IsNullDevice(r.target, os)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vocab
