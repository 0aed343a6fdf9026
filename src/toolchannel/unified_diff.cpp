#include "toolchannel/unified_diff.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace toolchannel {
namespace {

constexpr std::string_view kNoNewline = "\n\\ No newline at end of file\n";
constexpr std::string_view kCutMark = "\n…（已截断）\n";

// Line views into `text`; a last line without a line feed is copied into
// `last` with the marker and its view points there.
std::vector<std::string_view> Lines(std::string_view text, std::string& last) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      last.assign(text.substr(start));
      last.append(kNoNewline);
      out.emplace_back(last);
      break;
    }
    out.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return out;
}

bool LooksBinary(std::string_view s) {
  return s.substr(0, kDiffBinaryProbe).find('\0') != std::string_view::npos;
}

void Cap(DiffText& d, std::size_t cap) {
  if (cap >= 1 && d.hunk.size() > cap) {
    d.hunk.resize(cap);
    d.hunk.append(kCutMark);
    d.truncated = true;
  }
}

struct Op {
  char kind;  // ' ', '-', '+'
  std::string_view line;
};

}  // namespace

std::vector<std::string> SplitLinesKeep(std::string_view text) {
  std::string last;
  std::vector<std::string> out;
  for (auto v : Lines(text, last)) out.emplace_back(v);
  return out;
}

DiffText UnifiedDiff(std::string_view old_text, std::string_view new_text, std::size_t cap) {
  DiffText d;
  if (LooksBinary(old_text) || LooksBinary(new_text)) return d;
  // Nothing changed: no hunk, also for files long enough for the whole-file
  // form.
  if (old_text == new_text) return d;
  std::string old_last, new_last;
  const auto a = Lines(old_text, old_last);
  const auto b = Lines(new_text, new_last);
  const std::size_t n = a.size(), m = b.size();
  if (n > kDiffMaxLines || m > kDiffMaxLines) {
    // Whole-file form. Only the first `cap` bytes survive, so stop building
    // once past them.
    d.truncated = true;
    d.hunk = "@@ -1," + std::to_string(n) + " +1," + std::to_string(m) + " @@\n";
    auto add = [&](char k, const std::vector<std::string_view>& lines) {
      for (auto l : lines) {
        if (cap >= 1 && d.hunk.size() > cap) return;
        d.hunk.push_back(k);
        d.hunk.append(l);
      }
    };
    add('-', a);
    add('+', b);
    Cap(d, cap);
    return d;
  }

  // Equal leading lines are context whatever follows (the walk below takes
  // equal lines first), so the table only spans the rest.
  std::size_t pre = 0;
  while (pre < n && pre < m && a[pre] == b[pre]) ++pre;
  const std::size_t rn = n - pre, rm = m - pre;
  // L[i][j]: longest common subsequence of a[pre+i..] and b[pre+j..]. Values
  // stay below 3001, so 16 bits a cell keep the table small.
  const std::size_t w = rm + 1;
  std::vector<uint16_t> L((rn + 1) * w, 0);
  for (std::size_t i = rn; i-- > 0;) {
    for (std::size_t j = rm; j-- > 0;) {
      if (a[pre + i] == b[pre + j]) {
        L[i * w + j] = static_cast<uint16_t>(L[(i + 1) * w + j + 1] + 1);
      } else {
        L[i * w + j] = std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
      }
    }
  }
  std::vector<Op> ops;
  ops.reserve(n + m);
  for (std::size_t k = 0; k < pre; ++k) ops.push_back({' ', a[k]});
  std::size_t i = 0, j = 0;
  while (i < rn && j < rm) {
    if (a[pre + i] == b[pre + j]) {
      ops.push_back({' ', a[pre + i]});
      ++i;
      ++j;
    } else if (L[(i + 1) * w + j] < L[i * w + j + 1]) {
      ops.push_back({'+', b[pre + j]});
      ++j;
    } else {
      ops.push_back({'-', a[pre + i]});
      ++i;
    }
  }
  L.clear();
  L.shrink_to_fit();
  for (; i < rn; ++i) ops.push_back({'-', a[pre + i]});
  for (; j < rm; ++j) ops.push_back({'+', b[pre + j]});

  std::vector<std::size_t> changes;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind != ' ') changes.push_back(k);
  }
  if (changes.empty()) return d;

  // Running counts of old-side (context + deletions) and new-side (context +
  // insertions) operations before each position.
  std::size_t pos = 0, old_before = 0, new_before = 0;
  auto advance_to = [&](std::size_t to) {
    for (; pos < to; ++pos) {
      if (ops[pos].kind != '+') ++old_before;
      if (ops[pos].kind != '-') ++new_before;
    }
  };
  std::size_t c = 0;
  while (c < changes.size()) {
    std::size_t first = changes[c], last = first;
    std::size_t next = c + 1;
    while (next < changes.size() && changes[next] <= last + 5) last = changes[next++];
    c = next;
    std::size_t from = first >= 2 ? first - 2 : 0;
    std::size_t to = std::min(ops.size(), last + 3);  // exclusive
    advance_to(from);
    std::size_t old_in = 0, new_in = 0;
    for (std::size_t k = from; k < to; ++k) {
      if (ops[k].kind != '+') ++old_in;
      if (ops[k].kind != '-') ++new_in;
    }
    d.hunk += "@@ -" + std::to_string(1 + old_before) + "," + std::to_string(old_in) + " +" +
              std::to_string(1 + new_before) + "," + std::to_string(new_in) + " @@\n";
    for (std::size_t k = from; k < to; ++k) {
      d.hunk.push_back(ops[k].kind);
      d.hunk.append(ops[k].line);
    }
    if (cap >= 1 && d.hunk.size() > cap) break;  // the rest would be cut anyway
  }
  Cap(d, cap);
  return d;
}

}  // namespace toolchannel
