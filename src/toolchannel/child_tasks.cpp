/*
 * Holds the parts of child handling that need no gateway: narrowing a child's tiers and turning
 * finished children into a short report for the parent. For the report, ChildTasksOf picks the
 * children, CollectReadyChildren splits them into finished and running, and ChildrenBrief writes
 * the text. The caller's `reported` set links successive calls, so that a finished child is told
 * once.
 */
#include "toolchannel/child_tasks.h"

#include <algorithm>

#include "base/unicode.h"
#include "vocab/text_util.h"

namespace toolchannel {

// An empty request inherits every tier that is switched on. Otherwise each name is trimmed,
// counted once and sorted into allowed or refused; a request of blanks alone leaves both lists
// empty, which callers must handle.
NarrowedNeeds NarrowChildNeeds(const TierSet& granted, const std::vector<std::string>& requested) {
  NarrowedNeeds out;
  auto granted_has = [&](const std::string& t) {
    auto it = granted.find(t);
    // A tier listed with false is treated as not granted.
    return it != granted.end() && it->second;
  };
  if (requested.empty()) {
    for (const auto& [tier, on] : granted) {
      if (on) out.allowed.push_back(tier);
    }
    return out;
  }
  std::set<std::string> seen;
  for (const auto& raw : requested) {
    std::string t(vocab::text::TrimSpace(raw));
    if (t.empty() || !seen.insert(t).second) continue;
    (granted_has(t) ? out.allowed : out.refused).push_back(t);
  }
  std::sort(out.allowed.begin(), out.allowed.end());
  std::sort(out.refused.begin(), out.refused.end());
  return out;
}

namespace {

// The characters of a text (an invalid byte is one).
std::vector<std::string_view> Chars(std::string_view s) {
  // The pieces are views into `s`, so its storage must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = base::ClipRunes(s.substr(i), 1).size();
    // Guarantees progress; a step of zero would loop forever.
    if (n == 0) n = 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string Tail(const std::vector<std::string_view>& chars, std::size_t n) {
  std::string out;
  // The `min` keeps the unsigned subtraction from wrapping when fewer than `n` characters exist.
  for (std::size_t i = chars.size() - std::min(n, chars.size()); i < chars.size(); ++i) out += chars[i];
  return out;
}

}  // namespace

// Keeps the end of the text; `n` of 0 means no limit.
std::string ClipRunesTail(std::string_view text, std::size_t n) {
  std::string_view t = vocab::text::TrimSpace(text);
  std::vector<std::string_view> chars = Chars(t);
  const std::size_t c = chars.size();
  if (n == 0 || c <= n) return std::string(t);
  auto marker = [](std::size_t k) { return "…（省略 " + std::to_string(k) + " 字）"; };
  const std::size_t m = base::RuneCount(marker(c));
  if (n <= m) return Tail(chars, n);
  // The marker takes room as well, so its length counts as dropped. For c = 300 and n = 280 the
  // marker has m = 11 characters, so 269 are kept and k = 31.
  const std::size_t k = c - n + m;
  std::string out = marker(k) + Tail(chars, n - m);
  std::vector<std::string_view> oc = Chars(out);
  return oc.size() > n ? Tail(oc, n) : out;
}

std::vector<vocab::CommandPayload> ChildTasksOf(const std::vector<vocab::CommandPayload>& all, std::string_view parent) {
  std::vector<vocab::CommandPayload> out;
  std::string_view p = vocab::text::TrimSpace(parent);
  // Without this, an empty parent would match every task that has none.
  if (p.empty()) return out;
  for (const auto& t : all) {
    if (!t.Deleted() && t.ParentTaskID() == p) out.push_back(t);
  }
  return out;
}

// A summary wins over an error, whatever the status.
std::string ChildOutcomeText(const vocab::CommandPayload& task) {
  std::string_view s = vocab::text::TrimSpace(task.summary);
  if (!s.empty()) return std::string(s);
  std::string_view e = vocab::text::TrimSpace(task.error);
  if (!e.empty()) return std::string(e);
  if (task.status == "done") return "（跑完了，但没有留下任何结论文本）";
  return "（" + task.status + "，没有留下原因）";
}

ReadyChildren CollectReadyChildren(const std::vector<vocab::CommandPayload>& children, std::set<std::string>* reported) {
  ReadyChildren out;
  for (const auto& c : children) {
    std::string id(vocab::text::TrimSpace(c.id));
    if (id.empty() || (reported && reported->count(id))) continue;
    if (c.Open()) {
      ++out.running;
      continue;
    }
    ChildResult r;
    r.id = id;
    r.status = c.status;
    r.ok = c.status == "done";
    r.goal = ClipRunesTail(c.GoalText(), 280);
    r.summary = ClipRunesTail(ChildOutcomeText(c), 280);
    out.finished.push_back(std::move(r));
    // Only finished children are marked; running ones are counted again on each call.
    if (reported) reported->insert(id);
  }
  return out;
}

std::string ChildrenBrief(const std::vector<ChildResult>& results, int running) {
  if (results.empty() && running <= 0) return {};
  std::string out;
  if (!results.empty()) {
    out += "你派出去的子 Agent 已经有结果了（只给结论，全文在任务详情里）：\n";
    for (const auto& r : results) {
      out += (r.ok ? "✅" : "❌");
      out.append(" ").append(ShortId(r.id)).append("（").append(r.status).append("）").append(r.goal);
      out.append("\n    ").append(r.summary).append("\n");
    }
  }
  if (running > 0) {
    out += "另外还有 " + std::to_string(running) + " 个子 Agent 在跑 —— **不要等它们**，接着做你手上的事。\n";
  }
  // Clipping keeps the end, so the note on running children survives and the earliest results go
  // first.
  return ClipRunesTail(out, 1200);
}

std::string ChildrenBriefFor(const std::vector<vocab::CommandPayload>& all, const std::string& parent,
                             std::set<std::string>& reported) {
  ReadyChildren ready = CollectReadyChildren(ChildTasksOf(all, parent), &reported);
  return ChildrenBrief(ready.finished, ready.running);
}

}  // namespace toolchannel
