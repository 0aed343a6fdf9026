/*
 * Reads the lines of the tool journal and of the guard's journal, builds records in the tool
 * journal's form, and makes the diff text such a record can carry. TailJsonl hands out whole lines
 * from a growing file, which the two line parsers can then take as text. Parsing is strict per
 * line and lenient per file: a field of the wrong type drops its line and the rest goes on.
 * Records and details carry the zero time, so that equal actions give equal text.
 */
#include "changes/journal_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "changes/safe_fs.h"
#include "vocab/text_util.h"

namespace changes {

namespace {

// A missing or null key counts as success and leaves *out at its default; false means the key
// holds another type. GetBool and GetTime follow the same rule.
bool GetText(const base::Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool GetBool(const base::Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

bool GetTime(const base::Json& j, const char* key, base::Time* out) {
  std::string s;
  if (!GetText(j, key, &s)) return false;
  // An empty time is taken like a missing one, but text that is not a valid RFC 3339 time fails
  // the line.
  if (s.empty()) return true;
  auto t = base::ParseRFC3339(s);
  if (!t.ok()) return false;
  *out = *t;
  return true;
}

std::optional<ToolJournalLine> ParseToolJournalLine(std::string_view piece) {
  auto j = base::ParseJson(piece);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  ToolJournalLine l;
  // Collects the result over all fields; once it is false the remaining getters are skipped and
  // the line is dropped further down.
  bool good = GetTime(*j, "ts", &l.ts);
  for (auto [key, field] : {std::pair{"tool", &l.tool}, {"path", &l.path}, {"command", &l.command}, {"kind", &l.kind},
                            {"tier", &l.tier}, {"log", &l.log}, {"err", &l.err}, {"verdict", &l.verdict}}) {
    good = good && GetText(*j, key, field);
  }
  good = good && GetBool(*j, "ok", &l.ok) && GetBool(*j, "denied", &l.denied) &&
         GetBool(*j, "scope_violation", &l.scope_violation);
  // Only the presence of an image is recorded, which is enough to tell a changed file from a new
  // one. Its contents stay available in `raw`.
  if (auto it = j->find("before"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    l.has_before = true;
  }
  if (auto it = j->find("exit_code"); it != j->end() && !it->is_null()) {
    // Strings and fractions are refused, so "0" and 0.0 both drop the line.
    if (!it->is_number_integer()) return std::nullopt;
    l.exit_code = it->get<int64_t>();
  }
  if (auto it = j->find("pid"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    l.pid = it->get<int64_t>();
  }
  if (!good) return std::nullopt;
  // Moved last, because the lookups above still read from j.
  l.raw = std::move(*j);
  return l;
}

// Calls f with each trimmed line that is not blank. A last line without a newline is passed on
// too, so a half-written line reaches the parser and is dropped there. The views point into
// `text`.
template <class F>
void ForEachLine(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = vocab::text::TrimSpace(text.substr(i, j - i));
    if (!piece.empty()) f(piece);
    i = j + 1;
  }
}

}  // namespace

std::vector<ToolJournalLine> ParseToolJournalLines(std::string_view text) {
  std::vector<ToolJournalLine> out;
  ForEachLine(text, [&](std::string_view piece) {
    if (auto l = ParseToolJournalLine(piece)) out.push_back(std::move(*l));
  });
  return out;
}

std::string ToolJournalDetail(const base::Json& raw) {
  if (!raw.is_object()) return {};
  // Works on a copy so that the caller's record keeps its real time.
  base::Json copy = raw;
  copy["ts"] = base::FormatRFC3339Nano(base::Time{});
  return base::WriteJson(copy);
}

base::Json ToJson(const JournalImage& im) {
  base::Json j = base::Json::object();
  j["sha256"] = im.sha256;
  j["size"] = im.size;
  return j;
}

// The keys ts, tool and ok are always written; the others appear only when they have something to
// say. A new file thus has no "before", which is how a reader recognises it.
base::Json PatchRecord(std::string_view tool, std::string_view path, const std::optional<JournalImage>& before,
                       const std::optional<JournalImage>& after, std::string_view hunk, bool truncated, bool ok) {
  base::Json j = base::Json::object();
  j["ts"] = base::FormatRFC3339Nano(base::Time{});
  j["tool"] = std::string(tool);
  if (!path.empty()) j["path"] = std::string(path);
  if (before) j["before"] = ToJson(*before);
  if (after) j["after"] = ToJson(*after);
  if (!hunk.empty()) j["hunk"] = std::string(hunk);
  if (truncated) j["truncated"] = true;
  j["ok"] = ok;
  return j;
}

std::optional<GateLine> ParseGateLine(std::string_view line) {
  auto j = base::ParseJson(line);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  GateLine g;
  bool good = GetTime(*j, "at", &g.at);
  for (auto [key, field] : {std::pair{"command", &g.command}, {"verdict", &g.verdict}, {"cap", &g.cap},
                            {"tier", &g.tier}, {"why", &g.why}}) {
    good = good && GetText(*j, key, field);
  }
  good = good && GetBool(*j, "scope", &g.scope) && GetBool(*j, "approved", &g.approved) &&
         GetBool(*j, "sysops", &g.sysops);
  if (!good) return std::nullopt;
  return g;
}

std::vector<GateLine> ParseGateLines(std::string_view text) {
  std::vector<GateLine> out;
  ForEachLine(text, [&](std::string_view piece) {
    if (auto g = ParseGateLine(piece)) out.push_back(std::move(*g));
  });
  return out;
}

// Reads at most max_bytes from `offset` and returns only whole lines; the caller moves its offset
// on by `consumed`. For "a\nb\nc" that is the text "a\nb\n" and 4 bytes, and "c" is read again
// once its newline is there.
JsonlTail TailJsonl(const std::string& path, int64_t offset, int64_t max_bytes) {
  JsonlTail out;
  auto fd = OpenRegular(path);
  if (!fd.ok()) return out;
  std::string buf;
  // A limit of zero or less becomes one byte, so the buffer is never empty.
  const std::size_t want = static_cast<std::size_t>(std::max<int64_t>(max_bytes, 1));
  buf.resize(want);
  std::size_t got = 0;
  while (got < buf.size()) {
    // pread may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends.
    ssize_t n = ::pread(fd->get(), buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  std::size_t last = buf.rfind('\n');
  if (last == std::string::npos) {
    // One line longer than a whole read: skip it, so the journal is not
    // stuck behind it.
    if (got == want) out.consumed = static_cast<int64_t>(got);
    return out;
  }
  buf.resize(last + 1);
  out.consumed = static_cast<int64_t>(buf.size());
  out.text = std::move(buf);
  return out;
}

// Pieces keep their newline. A last line without one gets diff's usual marker attached, so "a" and
// "a\n" count as different lines and the output still ends in a newline. Empty text gives no
// lines.
std::vector<std::string> SplitLinesKeep(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(std::string(text.substr(i)) + "\n\\ No newline at end of file\n");
      break;
    }
    out.emplace_back(text.substr(i, j + 1 - i));
    i = j + 1;
  }
  return out;
}

// Finds the longest common run of lines with a table, walks it to get kept, removed and added
// lines, and groups these into hunks with two lines of context. Equal texts, or a NUL in the first
// 8000 bytes of either side, give the untouched default result.
UnifiedDiffResult UnifiedDiff(std::string_view old_text, std::string_view new_text, std::size_t cap) {
  UnifiedDiffResult r;
  auto binary = [](std::string_view s) { return s.substr(0, 8000).find('\0') != std::string_view::npos; };
  if (binary(old_text) || binary(new_text)) return r;
  if (old_text == new_text) return r;
  std::vector<std::string> a = SplitLinesKeep(old_text), b = SplitLinesKeep(new_text);
  const std::size_t n = a.size(), m = b.size();
  std::string text;
  // The table grows with n times m and takes about 36 MB at 3000 lines each. Beyond that the old
  // text is shown as removed and the new one as added, marked as truncated.
  bool whole = n > 3000 || m > 3000;
  if (whole) {
    text = "@@ -1," + std::to_string(n) + " +1," + std::to_string(m) + " @@\n";
    for (const auto& l : a) text += "-" + l;
    for (const auto& l : b) text += "+" + l;
  } else {
    std::vector<uint32_t> L((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> uint32_t& { return L[i * (m + 1) + j]; };
    // at(i, j) is the number of lines that a from i and b from j have in common, in order. Each
    // cell needs its neighbours at i + 1 and j + 1, so filling runs from the end; the extra last
    // row and column stay zero.
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    struct Op {
      char c;
      // Points into a or b, which must not change while ops is in use.
      const std::string* line;
    };
    std::vector<Op> ops;
    std::size_t i = 0, j = 0;
    while (i < n && j < m) {
      // Equal lines are kept. Otherwise the step that loses no common line is taken, and on a tie
      // the removal goes first, so a replaced line reads "-old" and then "+new".
      if (a[i] == b[j]) {
        ops.push_back({' ', &a[i]});
        ++i;
        ++j;
      } else if (at(i + 1, j) < at(i, j + 1)) {
        ops.push_back({'+', &b[j++]});
      } else {
        ops.push_back({'-', &a[i++]});
      }
    }
    for (; i < n; ++i) ops.push_back({'-', &a[i]});
    for (; j < m; ++j) ops.push_back({'+', &b[j]});
    std::vector<std::size_t> changes;
    for (std::size_t k = 0; k < ops.size(); ++k)
      if (ops[k].c != ' ') changes.push_back(k);
    std::size_t c = 0;
    while (c < changes.size()) {
      // Changes with up to four kept lines between them share a hunk, since their context would
      // touch or overlap. Changes at 10 and 15 are joined; with 10 and 16 the hunks cover 8 to 12
      // and 14 to 18.
      std::size_t first = changes[c], last = first;
      ++c;
      while (c < changes.size() && changes[c] - last <= 5) last = changes[c++];
      std::size_t from = first >= 2 ? first - 2 : 0, to = std::min(ops.size(), last + 3);
      std::size_t oldBefore = 0, newBefore = 0, oldIn = 0, newIn = 0;
      for (std::size_t k = 0; k < from; ++k) {
        if (ops[k].c != '+') ++oldBefore;
        if (ops[k].c != '-') ++newBefore;
      }
      for (std::size_t k = from; k < to; ++k) {
        if (ops[k].c != '+') ++oldIn;
        if (ops[k].c != '-') ++newIn;
      }
      text += "@@ -" + std::to_string(oldBefore + 1) + "," + std::to_string(oldIn) + " +" +
              std::to_string(newBefore + 1) + "," + std::to_string(newIn) + " @@\n";
      for (std::size_t k = from; k < to; ++k) {
        text += ops[k].c;
        text += *ops[k].line;
      }
    }
  }
  r.truncated = whole;
  // A cap of 0 means no limit. The marker is added after the cut, so the text can end up slightly
  // longer than the cap.
  if (cap >= 1 && text.size() > cap) {
    text.resize(cap);
    text += "\n…（已截断）\n";
    r.truncated = true;
  }
  r.text = std::move(text);
  return r;
}

}  // namespace changes
