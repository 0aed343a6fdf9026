/*
 * Decodes the plan tool's arguments and the broker's answer from loosely shaped JSON, writes both
 * back as JSON, and renders the answer as text for the Runtime. Both decoders rest on Member, Text
 * and FlexStrings, which leave the target untouched when a member is absent or null, so the
 * defaults in the records stand. The first malformed member ends decoding with an error.
 * RenderOutcome embeds GraphSummary, and both translate task ids back to assignment ids.
 */
#include "toolchannel/plan_workflow.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "toolchannel/child_tasks.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

using vocab::text::TrimSpace;

const char* TypeName(const base::Json& j) {
  if (j.is_object()) return "对象";
  if (j.is_array()) return "列表";
  if (j.is_string()) return "字符串";
  if (j.is_boolean()) return "布尔值";
  if (j.is_number()) return "数字";
  return "null";
}

// The value of the last member whose name equals `name` without regard to
// letter case; null when none.
const base::Json* Member(const base::Json& obj, std::string_view name) {
  const base::Json* found = nullptr;
  // The loop has no early exit: with both "Role" and "role" present, the later one in iteration
  // order wins and the exact spelling gets no preference.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

base::Error Text(const base::Json& obj, std::string_view name, std::string* out) {
  const base::Json* v = Member(obj, name);
  // Absent and null both count as not given; any other non-string value is refused rather than
  // converted.
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Error::New(std::string(name) + " 要是字符串，收到的是" + TypeName(*v));
  *out = v->get<std::string>();
  return {};
}

// A list of texts from an array of strings or from one comma-separated text.
base::Error FlexStrings(const base::Json& obj, std::string_view name, std::vector<std::string>* out) {
  const base::Json* v = Member(obj, name);
  if (!v || v->is_null()) return {};
  if (v->is_array()) {
    // The whole array is checked before anything is copied, so a mixed list leaves the output
    // untouched and falls through to the error at the end. An empty array passes and adds nothing.
    bool all_strings = std::all_of(v->begin(), v->end(), [](const base::Json& e) { return e.is_string(); });
    if (all_strings) {
      for (const auto& e : *v) out->push_back(e.get<std::string>());
      return {};
    }
  } else if (v->is_string()) {
    // "a, b,,c" gives a, b and c: pieces are trimmed and blank ones dropped, whereas array
    // elements are copied as they stand.
    for (std::string_view piece : vocab::text::Split(v->get_ref<const std::string&>(), ',')) {
      std::string_view t = TrimSpace(piece);
      if (!t.empty()) out->emplace_back(t);
    }
    return {};
  }
  return base::Error::New(std::string(name) + " 要一个字符串列表或逗号分隔的字符串，收到的是" + TypeName(*v) +
                          (v->is_array() ? "（里面有不是字符串的项）" : ""));
}

base::Error DecodeAssignment(const base::Json& j, PlanAssignmentArg* out) {
  // A null is an empty assignment, not an error. ParsePlanWorkflowArgs relies on this when the
  // synthesis is left out.
  if (j.is_null()) return {};
  if (!j.is_object()) return base::Error::New("每一条分工要是一个对象，收到的是" + std::string(TypeName(j)));
  if (auto e = Text(j, "id", &out->id)) return e;
  if (auto e = Text(j, "role", &out->role)) return e;
  if (auto e = Text(j, "text", &out->text)) return e;
  if (auto e = FlexStrings(j, "needs", &out->needs)) return e;
  return FlexStrings(j, "after", &out->after);
}

// A JSON value, or a text that holds one (as some Runtimes send nested
// arguments). Null when there is nothing to decode.
base::Result<base::Json> FlexValue(const base::Json* raw) {
  if (!raw || raw->is_null()) return base::Json();
  if (!raw->is_string()) return *raw;
  std::string_view inner = TrimSpace(raw->get_ref<const std::string&>());
  if (inner.empty()) return base::Json();
  // Only one layer of text is unwrapped. Text that holds another JSON string comes back as a
  // string, and the caller's type check then refuses it.
  auto parsed = base::ParseJson(inner);
  if (!parsed.ok()) return parsed.error();
  return std::move(*parsed);
}

base::Json AssignmentJson(const PlanAssignmentArg& a) {
  base::Json j = base::Json::object();
  if (!a.id.empty()) j["id"] = a.id;
  // The role and text are written even when empty; the id and the two lists appear only when
  // filled.
  j["role"] = a.role;
  j["text"] = a.text;
  if (!a.needs.empty()) j["needs"] = base::Json(a.needs);
  if (!a.after.empty()) j["after"] = base::Json(a.after);
  return j;
}

}  // namespace

base::Result<PlanWorkflowArgs> ParsePlanWorkflowArgs(const base::Json& args) {
  PlanWorkflowArgs out;
  // Arguments that are not an object give an empty plan with zero rows instead of an error, so the
  // caller has to notice that nothing was asked.
  if (!args.is_object()) return out;
  if (auto g = args.find("goal"); g != args.end()) {
    if (g->is_string()) {
      out.goal = std::string(TrimSpace(g->get_ref<const std::string&>()));
    } else if (!g->is_null()) {
      // A goal of another type is kept as its JSON text, so 42 becomes "42".
      out.goal = std::string(TrimSpace(g->dump()));
    }
  }
  auto list = FlexValue(Member(args, "assignments"));
  if (!list.ok()) {
    return base::Error::New("assignments 解不开（要一个对象数组，每条 {id, role, text, needs, after}）：" +
                            list.error().message());
  }
  if (!list->is_null()) {
    if (!list->is_array()) {
      return base::Error::New(
          "assignments 解不开（要一个对象数组，每条 {id, role, text, needs, after}）：收到的是" +
          std::string(TypeName(*list)));
    }
    // One bad row rejects the whole plan. A null element decodes to an empty row and keeps its
    // place in the list.
    for (const auto& item : *list) {
      PlanAssignmentArg a;
      if (auto e = DecodeAssignment(item, &a)) {
        return base::Error::New("assignments 解不开（要一个对象数组，每条 {id, role, text, needs, after}）：" +
                                e.message());
      }
      out.assignments.push_back(std::move(a));
    }
  }
  auto syn = FlexValue(Member(args, "synthesis"));
  PlanAssignmentArg s;
  // Unparsable text and a wrong shape end up in the same error variable, so both get the same
  // explanation of the expected form.
  base::Error e = syn.ok() ? DecodeAssignment(*syn, &s) : syn.error();
  if (e) return base::Error::New("synthesis 解不开（要一个对象 {role, text, needs}）：" + e.message());
  // A synthesis with only needs, or with a blank role and text, is dropped, and Rows() then does
  // not count it.
  if (!TrimSpace(s.role).empty() || !TrimSpace(s.text).empty()) out.synthesis = std::move(s);
  return out;
}

std::string PlanWorkflowJson(const PlanWorkflowArgs& a) {
  base::Json j = base::Json::object();
  j["goal"] = a.goal;
  base::Json list = base::Json::array();
  for (const auto& x : a.assignments) list.push_back(AssignmentJson(x));
  // Written even when empty, unlike the synthesis, so a reader always finds an array here.
  j["assignments"] = std::move(list);
  if (a.synthesis) j["synthesis"] = AssignmentJson(*a.synthesis);
  return base::WriteJson(j);
}

std::string OutcomeJson(const PlanWorkflowOutcome& o) {
  base::Json j = base::Json::object();
  base::Json list = base::Json::array();
  for (const auto& c : o.created) {
    base::Json x = base::Json::object();
    x["id"] = c.id;
    x["assignment_id"] = c.assignment_id;
    x["role"] = c.role;
    if (!c.depends_on.empty()) x["depends_on"] = base::Json(c.depends_on);
    // Written for false as well, since false carries meaning: RenderOutcome adds a note to such
    // tasks.
    x["assigned"] = c.assigned;
    if (!c.ceiling.empty()) x["ceiling"] = base::Json(c.ceiling);
    list.push_back(std::move(x));
  }
  j["created"] = std::move(list);
  if (!o.synthesis_id.empty()) j["synthesis_id"] = o.synthesis_id;
  return base::WriteJson(j);
}

base::Result<PlanWorkflowOutcome> DecodeOutcome(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error::New("不是对象");
  PlanWorkflowOutcome o;
  std::string ignored;
  if (auto e = Text(*j, "synthesis_id", &o.synthesis_id)) return e;
  const base::Json* created = Member(*j, "created");
  if (created && !created->is_null()) {
    if (!created->is_array()) return base::Error::New("created 不是列表");
    for (const auto& c : *created) {
      if (!c.is_object()) return base::Error::New("created 里有一项不是对象");
      PlanCreated p;
      if (auto e = Text(c, "id", &p.id)) return e;
      if (auto e = Text(c, "assignment_id", &p.assignment_id)) return e;
      if (auto e = Text(c, "role", &p.role)) return e;
      if (auto e = FlexStrings(c, "depends_on", &p.depends_on)) return e;
      if (auto e = FlexStrings(c, "ceiling", &p.ceiling)) return e;
      const base::Json* as = Member(c, "assigned");
      // Anything other than a true boolean, a missing member included, reads as not assigned.
      // Unlike the text members, a wrong type here is no error.
      p.assigned = as && as->is_boolean() && as->get<bool>();
      o.created.push_back(std::move(p));
    }
  }
  return o;
}

std::string GraphSummary(const PlanWorkflowOutcome& o) {
  std::map<std::string, std::string> by_id;
  // Dependencies are given as task ids while the reader knows assignment ids, so this map has to
  // be complete before the rows are rendered. If an id repeats, the last row wins.
  for (const auto& c : o.created) by_id[c.id] = c.assignment_id;
  std::vector<std::string> parallel, parts;
  for (const auto& c : o.created) {
    if (c.depends_on.empty()) parallel.push_back(c.assignment_id);
  }
  if (!parallel.empty()) parts.push_back("先并行：" + vocab::text::Join(parallel, "、"));
  for (const auto& c : o.created) {
    if (c.depends_on.empty()) continue;
    std::vector<std::string> deps;
    for (const auto& d : c.depends_on) {
      // A dependency that is not among the created tasks is left out of the graph; RenderOutcome
      // shows its short id instead.
      auto it = by_id.find(d);
      if (it != by_id.end() && !it->second.empty()) deps.push_back(it->second);
    }
    // Sorting makes the text independent of the order in the answer. It compares strings, so "10"
    // comes before "2".
    std::sort(deps.begin(), deps.end());
    parts.push_back(vocab::text::Join(deps, "+") + " → " + c.assignment_id);
  }
  return vocab::text::Join(parts, "；");
}

std::string RenderOutcome(const PlanWorkflowOutcome& o) {
  const std::string n = std::to_string(o.created.size());
  std::map<std::string, std::string> by_id;
  for (const auto& c : o.created) by_id[c.id] = c.assignment_id;
  std::string out = "已拆解为 " + n + " 条任务（都标为你这条任务的子任务，各自的授权 ⊆ 你这一趟）：\n";
  for (const auto& c : o.created) {
    out += "  · " + c.assignment_id + " = " + ShortId(c.id) + " [" + c.role + "]";
    if (!c.assigned) out += "（这个角色没雇，由空闲的执行体接）";
    if (!c.depends_on.empty()) {
      std::vector<std::string> deps;
      for (const auto& d : c.depends_on) {
        auto it = by_id.find(d);
        // Falls back to the short task id when the dependency is unknown or has no assignment id,
        // so every wait stays visible.
        deps.push_back(it != by_id.end() && !it->second.empty() ? it->second : ShortId(d));
      }
      out += " ← 等 " + vocab::text::Join(deps, "、");
    }
    out += "\n";
  }
  out += "依赖图：" + GraphSummary(o) + "\n";
  if (!o.synthesis_id.empty()) {
    out += "最终交付由综合节点 " + ShortId(o.synthesis_id) + " 给出（它等全部工作节点完成后才开始）。\n";
  } else {
    out += "没有配综合节点：最终交付由各条子任务各自给出。\n";
  }
  out += "**你这一趟到此收场**：在结论里写「已拆解为 " + n + " 条任务，最终交付由综合节点";
  if (!o.synthesis_id.empty()) out += " " + ShortId(o.synthesis_id);
  // The parent is told to end its turn because the subtasks run in the background; waiting for
  // them here would yield nothing.
  out += " 给出」，并单独一行 MARROWBAY_TURN: ANSWER。**不要在这里等子任务** —— 它们在后台按依赖顺序跑，最终交付不由你这一趟给出。";
  return out;
}

}  // namespace toolchannel
