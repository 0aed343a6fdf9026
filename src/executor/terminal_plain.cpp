/*
 * Turns Markdown into plain console text and prints the notices about choosing a Runtime.
 * PlainForTerminal walks the text line by line, lets IsFenceLine toggle the fenced state, and
 * sends lines outside a fence through DemarkInline. That decodes the line into code points, on
 * which DemarkRunes pairs opening and closing marks; a mark without a partner stays in the output.
 * TermLine removes the marks first and then passes the result through Safe.
 */
#include "executor/terminal_plain.h"

#include <vector>

#include "base/duration.h"
#include "base/unicode.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

// Byte 0xFF, for example, is stored as 0x1100FF, above the last code point 0x10FFFF, and Append
// turns it back into the same single byte.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    // Invalid bytes are kept byte for byte: mark them outside the rune range.
    out.push_back(d.valid ? d.rune : 0x110000u + static_cast<unsigned char>(s[i]));
    // A decoded size of zero still moves on by one byte, so the loop ends.
    i += d.size == 0 ? 1 : d.size;
  }
  return out;
}

void Append(std::string& out, char32_t r) {
  if (r >= 0x110000u) {
    out.push_back(static_cast<char>(r - 0x110000u));
  } else {
    base::AppendRune(out, r);
  }
}

std::size_t RunLen(const std::vector<char32_t>& rs, std::size_t i, std::size_t to, char32_t c) {
  std::size_t n = 0;
  while (i + n < to && rs[i + n] == c) ++n;
  return n;
}

// The start of the next run of exactly n copies of c at or after `from`;
// runs of other lengths are stepped over whole. npos when none.
std::size_t FindRun(const std::vector<char32_t>& rs, std::size_t from, std::size_t to, char32_t c, std::size_t n) {
  std::size_t i = from;
  while (i < to) {
    if (rs[i] != c) {
      ++i;
      continue;
    }
    std::size_t len = RunLen(rs, i, to, c);
    if (len == n) return i;
    i += len;
  }
  return std::string::npos;
}

std::string DemarkRunes(const std::vector<char32_t>& rs, std::size_t from, std::size_t to) {
  std::string out;
  std::size_t i = from;
  while (i < to) {
    char32_t r = rs[i];
    if (r == U'`') {
      std::size_t n = RunLen(rs, i, to, U'`');
      // A span closes only at a run of equal length, so "``a ` b``" keeps its inner quote. With no
      // such run, one quote is written and the rest is tried as a shorter opener: "```a``" gives
      // "`a".
      std::size_t close = FindRun(rs, i + n, to, U'`', n);
      if (close != std::string::npos) {
        for (std::size_t k = i + n; k < close; ++k) Append(out, rs[k]);
        i = close + n;
        continue;
      }
      Append(out, r);
      ++i;
      continue;
    }
    if (r == U'*' && i + 1 < to && rs[i + 1] == U'*') {
      std::size_t close = FindRun(rs, i + 2, to, U'*', 2);
      // An empty pair is not bold: in "****" the closer sits right at i + 2, so the stars stay.
      if (close != std::string::npos && close > i + 2) {
        // Bold content is processed again to strip code marks inside it, while code content above
        // is copied as it is, stars included.
        out += DemarkRunes(rs, i + 2, close);
        i = close + 2;
        continue;
      }
      Append(out, r);
      ++i;
      continue;
    }
    Append(out, r);
    ++i;
  }
  return out;
}

}  // namespace

bool IsFenceLine(std::string_view line) {
  std::string_view t = vocab::text::TrimSpace(line);
  std::size_t n = 0;
  while (n < t.size() && t[n] == '`') ++n;
  if (n < 3) return false;
  std::string_view rest = vocab::text::TrimSpace(t.substr(n));
  // A space, tab or back quote after the opening run means ordinary text, so "```a```" on one line
  // is no fence.
  return rest.find_first_of("\t `") == std::string_view::npos;
}

std::string DemarkInline(std::string_view line) {
  std::vector<char32_t> rs = Runes(line);
  return DemarkRunes(rs, 0, rs.size());
}

std::string PlainForTerminal(std::string_view text) {
  if (text.empty() || (text.find('`') == std::string_view::npos && text.find("**") == std::string_view::npos)) {
    return std::string(text);
  }
  std::string out;
  bool in_fence = false, first = true;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (IsFenceLine(line)) {
      in_fence = !in_fence;
    } else {
      // The newline goes before each kept line except the first, so a dropped fence line leaves no
      // blank line behind.
      if (!first) out += '\n';
      first = false;
      out += in_fence ? std::string(line) : DemarkInline(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void TermLine(Printer& out, std::string_view text) { out.Line(Safe(PlainForTerminal(text), true)); }

void NoteResolvingRuntime(Printer& out, std::string_view task_id) {
  out.Line("  ⋯ " + ClipID(task_id) +
           " 已认领，正在挑 Runtime —— 这一步要把本机每一家都真起一遍进程，机器慢或装的家数多时要等一会儿（不是卡住）");
}

std::chrono::nanoseconds RoundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  // Also keeps a zero unit from reaching the division.
  if (unit.count() <= 0) return d;
  auto q = d.count() / unit.count();
  auto r = d.count() % unit.count();
  if (r < 0) r = -r;
  // Division truncates towards zero, so only the size of the remainder matters. 12340 ms by 100 ms
  // gives q = 123 and r = 40 ms; 80 is below 100, so the result stays 12.3 s.
  if (r + r >= unit.count()) q += d.count() < 0 ? -1 : 1;
  return std::chrono::nanoseconds(q * unit.count());
}

void NoteResolveSpent(Printer& out, std::chrono::nanoseconds spent) {
  // The limit applies to the unrounded time: 2.96 s prints nothing, though it would round to 3.0
  // s.
  if (spent < std::chrono::seconds(3)) return;
  out.Line("  ⋯ 挑 Runtime 用了 " + base::FormatDuration(RoundTo(spent, std::chrono::milliseconds(100))) +
           "（逐家实跑探针的耗时）");
}

}  // namespace executor
