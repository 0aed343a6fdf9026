/*
 * Turns the one-line plan in a Runtime's answer into a TaskPlan and back into prompt text and
 * JSON. SplitPlanLine finds the last plan line of a text, ParsePlanLine cuts it at '|', and
 * ParsePlanStep reads each piece; pieces that do not parse are dropped, and a line with no valid
 * step yields no plan. The TaskPlan methods then summarise or compare the result. The parser
 * leaves the revision at 0, so numbering revisions is up to the caller.
 */
#include "vocab/plan_marker.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "vocab/json_fields.h"
#include "vocab/text_util.h"

namespace vocab {
namespace {

constexpr std::string_view kPlanMarker = "MARROWBAY_PLAN:";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Reads one "N[mark] text" piece. The result counts only when ok is true, which is set last; a
// rejected piece may still carry a state.
ParsedStep ParsePlanStep(std::string_view step) {
  ParsedStep r;
  std::size_t a = step.find('[');
  std::size_t b = step.find(']');
  // An opening bracket at position 0 means the number is missing, and a >= b rejects reversed
  // brackets such as "1] a [x".
  if (a == std::string_view::npos || b == std::string_view::npos || a == 0 || a >= b) return r;
  std::string_view num = text::TrimSpace(step.substr(0, a));
  // Only ASCII digits are read as a step number.
  if (!AllDigits(num)) return r;
  // Leading zeros are dropped before the length check, so "007" gives 7 and padding does not use
  // up the nine digits.
  std::size_t nz = num.find_first_not_of('0');
  if (nz == std::string_view::npos) return r;  // zero
  num = num.substr(nz);
  if (num.size() > 9) return r;  // far beyond any plan; keeps the number in range
  int n = 0;
  for (char c : num) n = n * 10 + (c - '0');
  // Trimming makes "[ ]" and "[  ]" both empty, meaning pending; lower-casing lets "[X]" count as
  // done.
  std::string mark = text::AsciiLower(text::TrimSpace(step.substr(a + 1, b - a - 1)));
  if (mark.empty()) {
    r.state = std::string(kStepPending);
  } else if (mark == ">") {
    r.state = std::string(kStepCurrent);
  } else if (mark == "x") {
    r.state = std::string(kStepDone);
  } else {
    return r;
  }
  std::string_view body = text::TrimSpace(step.substr(b + 1));
  if (body.empty()) return r;
  // The limit counts code points, not bytes. The ellipsis comes on top, so a cut text is 81 code
  // points long.
  if (base::RuneCount(body) > kPlanStepTextMax) {
    r.text = base::ClipRunes(body, kPlanStepTextMax) + "…";
  } else {
    r.text = std::string(body);
  }
  r.n = n;
  r.ok = true;
  return r;
}

std::optional<TaskPlan> ParsePlanLine(std::string_view line) {
  std::size_t at = line.find(kPlanMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text::TrimSpace(line.substr(at + kPlanMarker.size()));
  // Removes Markdown emphasis or backticks wrapped around the plan.
  rest = text::TrimChars(rest, "`*_ ");
  if (rest.empty()) return std::nullopt;
  TaskPlan plan;
  for (std::string_view piece : text::Split(rest, '|')) {
    piece = text::TrimSpace(piece);
    if (piece.empty()) continue;
    ParsedStep s = ParsePlanStep(piece);
    if (!s.ok) continue;
    // Tested after the piece has parsed, so truncated is set only when a valid 21st step exists;
    // blank or broken pieces after step 20 do not set it.
    if (static_cast<int>(plan.steps.size()) >= kPlanMaxSteps) {
      plan.truncated = true;
      break;
    }
    plan.steps.push_back(PlanStep{s.n, std::move(s.text), std::move(s.state)});
  }
  if (plan.steps.empty()) return std::nullopt;
  return plan;
}

PlanSplit SplitPlanLine(std::string_view text) {
  std::vector<std::string_view> lines = text::Split(text, '\n');
  // Scans from the end so that the newest plan line wins over earlier ones.
  for (std::size_t i = lines.size(); i-- > 0;) {
    // Strips quote, list, heading and emphasis characters, so "> MARROWBAY_PLAN: ..." still starts
    // with the marker.
    std::string_view l = text::TrimChars(text::TrimSpace(lines[i]), "`*-># ");
    if (l.size() < kPlanMarker.size() || !l.starts_with(kPlanMarker)) continue;
    std::optional<TaskPlan> plan = ParsePlanLine(l);
    // An unusable last plan line ends the search: falling back to an older line would report an
    // outdated plan. The text is then returned unchanged.
    if (!plan) break;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    std::string joined = text::Join(lines, "\n");
    // Removing the line can leave blank lines at the end; only newlines are trimmed, other
    // trailing blanks stay.
    joined.erase(text::TrimRightChars(joined, "\n").size());
    return PlanSplit{std::move(plan), std::move(joined)};
  }
  return PlanSplit{std::nullopt, std::string(text)};
}

std::string TaskPlan::Brief() const {
  if (steps.empty()) return {};
  int done = 0;
  std::vector<std::string> lines;
  for (const auto& s : steps) {
    if (s.state == kStepDone) {
      ++done;
    } else if (s.state == kStepCurrent) {
      lines.push_back("  ▶ 正在做：" + s.text);
    } else {
      // Any state other than done or current is listed as not started.
      lines.push_back("  · 还没做：" + s.text);
    }
  }
  std::string out = "【当前计划】已完成 " + std::to_string(done) + " 步";
  if (lines.empty()) return out + "，没有剩余步骤。";
  return out + "，剩下：\n" + text::Join(lines, "\n");
}

std::string TaskPlan::Current() const {
  for (const auto& s : steps) {
    if (s.state == kStepCurrent) return s.text;
  }
  return {};
}

bool TaskPlan::HasUnfinished() const {
  for (const auto& s : steps) {
    if (s.state != kStepDone) return true;
  }
  return false;
}

std::string Brief(const std::optional<TaskPlan>& plan) { return plan ? plan->Brief() : std::string(); }
// Order matters: steps are compared position by position.
bool TaskPlan::SameSteps(const TaskPlan& o) const {
  if (truncated != o.truncated || steps.size() != o.steps.size()) return false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const PlanStep& a = steps[i];
    const PlanStep& b = o.steps[i];
    if (a.n != b.n || a.text != b.text || a.state != b.state) return false;
  }
  return true;
}

bool HasUnfinished(const std::optional<TaskPlan>& plan) { return plan && plan->HasUnfinished(); }

std::string PlanProtocolFrame() {
  std::string out;
  out += "【当前计划 —— MarrowBay 编排层要的一行】\n";
  out += "  你这一轮的最后，再单独写一行当前计划（一行写完，用 | 分隔）：\n";
  out += "    MARROWBAY_PLAN: 1[x] 已完成的一步 | 2[>] 正在做的一步 | 3[ ] 还没做的一步\n";
  out += "  [x]=做完了\u3000[>]=正在做\u3000[ ]=还没做。最多 " + std::to_string(kPlanMaxSteps) + " 步，每步一句话。\n";
  out += "  它是**滚动**的：每一轮按当前的真实情况重写，做完了就改成 [x]，\n";
  out += "  发现要加一步就加进去 —— 不必和上一轮一致。\n";
  out += "  MarrowBay 靠它判断「这个目标还没做完」，也靠它在上下文被压缩之后\n";
  out += "  告诉你「上次做到第几步」。漏了它不会判失败，但任务可能在你还没做完时就收场。\n";
  return out;
}

base::Json ToJson(const PlanStep& s) {
  base::Json j = base::Json::object();
  j["n"] = s.n;
  j["text"] = s.text;
  j["state"] = s.state;
  return j;
}

base::Json ToJson(const TaskPlan& p) {
  base::Json j = base::Json::object();
  // The revision is written even when 0, while empty steps and a false truncated flag are left
  // out.
  j["revision"] = p.revision;
  if (!p.steps.empty()) {
    base::Json a = base::Json::array();
    for (const auto& s : p.steps) a.push_back(ToJson(s));
    j["steps"] = std::move(a);
  }
  if (p.truncated) j["truncated"] = true;
  return j;
}

base::Error FromJson(base::JsonView j, PlanStep* out) {
  // Fields are read into a local first, so *out keeps its old value when the reader reports an
  // error.
  PlanStep s;
  jf::Reader r(j, "PlanStep");
  r.Int("n", &s.n);
  r.Str("text", &s.text);
  r.Str("state", &s.state);
  if (r.error()) return r.error();
  *out = std::move(s);
  return {};
}

base::Error FromJson(base::JsonView j, TaskPlan* out) {
  TaskPlan p;
  jf::Reader r(j, "TaskPlan");
  r.Int("revision", &p.revision);
  // FromJson is overloaded, so the cast picks the PlanStep version to apply to each list element.
  r.List("steps", &p.steps, static_cast<base::Error (*)(base::JsonView, PlanStep*)>(&FromJson));
  r.Bool("truncated", &p.truncated);
  if (r.error()) return r.error();
  *out = std::move(p);
  return {};
}

}  // namespace vocab
