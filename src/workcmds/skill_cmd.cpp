/*
 * Implements the skill, acceptance, capability and memory commands. Apart from memory, they build
 * a fresh registry with LoadSkillRegistry, which joins the built-in skills with evidence drawn
 * from the runtime adapters and a fixed table. Resolving and delivery feed that registry, plus
 * live machine state and gateway permissions, into workforce::Resolve; delivery then adds the
 * task's record, changed files and validator results to reach a verdict. Planning draws a graph
 * locally unless --materialize is given, in which case the server plans and queues. Problems come
 * back as base::Error, and normal output goes to the stream passed in.
 */
#include "workcmds/skill_cmd.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "front/usage.h"
#include "gateway/tasks.h"
#include "provision/probe.h"
#include "runtimes/adapter.h"
#include "runtimes/lookup.h"
#include "runtimes/progress_phrases.h"
#include "runtimes/registry.h"
#include "selection/cooldown.h"
#include "vocab/artifact_kind.h"
#include "vocab/text_clip.h"
#include "vocab/text_util.h"
#include "workforce/artifacts.h"
#include "workforce/builtin_skills.h"
#include "workforce/delivery.h"
#include "workforce/memory_files.h"
#include "workforce/memory_store.h"
#include "workforce/workflow.h"

namespace workcmds {
namespace {

using workforce::CapabilityEvidence;
using workforce::SkillDefinition;
using workforce::SkillRegistry;

// LoadSkillRegistry writes one evidence record for each name here, whether or not a runtime
// supports it. A capability that an adapter reports but this list lacks gets no record from that
// loop, so a new adapter capability has to be added here to show up as evidence.
const std::vector<std::string>& CapabilityNames() {
  static const std::vector<std::string> names = {"detect", "version", "capabilities", "start",  "stop",  "health",
                                                 "execute", "stream", "permission",   "approval", "cancel", "resume",
                                                 "result", "diff",   "session",      "logs"};
  return names;
}

struct AndroidRow {
  const char* capability;
  const char* why;
  const char* ref;
};
// LoadSkillRegistry records every row with evidence level yes and checks nothing again at run
// time, so adding a row is itself the claim that the capability was verified. The reference should
// let a reader find the proof.
constexpr AndroidRow kAndroid[] = {
    {"android",
     "从零搭出 Android 工程：AndroidManifest + res 资源齐全，aapt 验证 package=com.vantrel.android.foundation "
     "minSdk=26 targetSdk=35",
     "aapt dump badging app-debug.apk"},
    {"kotlin", "7 个 Kotlin 源文件 compileDebugKotlin 无错（仅 1 条 deprecation 警告）",
     "gradlew :app:assembleDebug 日志（BUILD SUCCESSFUL）"},
    {"gradle", "Gradle wrapper 8.13 + AGP 8.13.2 构建成功，37 tasks 全执行",
     "gradlew :app:assembleDebug 日志（BUILD SUCCESSFUL in 3m59s）"},
    {"jetpack_compose", "Compose 三 Tab（Home/CodeDiff/Tasks）Scaffold+NavigationBar 逐屏截图渲染成功",
     "deploy/evidence/android-shots/01..05.png"},
    {"emulator", "emulator vantrel_pixel（pixel_7 arm64-v8a android-35）启动，adb install/launch 成功",
     "adb devices + am start -W（COLD 860ms）"},
    {"apk_artifact", "app-debug.apk 10.3MB 产出，aapt 可解析，sha256 落盘",
     "app/build/outputs/apk/debug/app-debug.apk"},
    {"ui_test", "connectedDebugAndroidTest NavigationTest 在 AVD 上跑通 tests=1 failures=0",
     "androidTest-results/connected/debug XML"},
};

// Keeps the registry's order, which decides the order of compatible runtimes in the evidence and
// which runtime's reason is quoted first.
std::vector<std::string> KnownRuntimeKinds() {
  std::vector<std::string> kinds;
  for (const auto& row : *runtimes::RuntimeRegistry()) kinds.push_back(row.Kind);
  return kinds;
}

// A reference wins over a reason. Records made by LoadSkillRegistry carry a reference even at
// level unknown, so for them this column shows where the claim comes from, and the reason is seen
// through the capability command instead.
std::string SourceColumn(const CapabilityEvidence& ev) {
  if (!ev.EvidenceRef.empty()) return ev.EvidenceRef;
  if (!ev.Why.empty()) return ev.Why;
  return "（没有出处 —— 这一格等于没验过）";
}

// Takes its argument by value, so sorting for display leaves the skill definition's own order
// alone.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// --- list, show, evidence ------------------------------------------------------

base::Error SkillList(std::ostream& out, const SkillRegistry& reg) {
  auto skills = reg.List();
  // An empty registry is a normal answer, not an error.
  if (skills.empty()) {
    out << "还没有注册任何 Skill。\n";
    return {};
  }
  auto row = [&out](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    out << PadRunes(a, 26) << " " << PadRunes(b, 9) << " " << PadRunes(c, 30) << " " << d << "\n";
  };
  row("SKILL", "VERSION", "EMPLOYEE ROLES", "STATUS");
  for (const auto& s : skills) row(s.SkillID, s.Version, vocab::text::Join(s.EmployeeRoles, ","), s.Status);
  return {};
}

base::Error SkillShow(std::ostream& out, const SkillRegistry& reg, const std::string& id) {
  if (id.empty()) return base::Error::New("用法：" + Prog() + " skill show <skill>");
  auto def = reg.Lookup(id, "");
  if (!def.ok()) return def.error();
  base::WriteJsonIndentLineTo(out, workforce::ToJson(*def));
  return {};
}

void EvidenceRow(std::ostream& out, const std::string& cap, const CapabilityEvidence& ev) {
  out << "  " << PadRunes(cap, 18) << " " << PadRunes(ev.EvidenceLevel, 15) << " " << SourceColumn(ev) << "\n";
}

// Capabilities of every level are printed, insufficient ones included; a weak level is a row to
// read and does not make the command fail. Runtime and domain capabilities are sorted separately,
// and the second heading is left out when there are no domain ones.
base::Error SkillEvidence(std::ostream& out, const SkillRegistry& reg, const std::string& id) {
  if (id.empty()) return base::Error::New("用法：" + Prog() + " skill evidence <skill>");
  auto def = reg.Lookup(id, "");
  if (!def.ok()) return def.error();
  out << def->SkillID << "@" << def->Version << " 的能力证据：\n\n";
  out << "  " << PadRunes("CAPABILITY", 18) << " " << PadRunes("EVIDENCE", 15) << " 凭什么 / 出处\n";
  for (const auto& cap : Sorted(def->Capabilities)) EvidenceRow(out, cap, reg.EvidenceOf(cap));
  if (!def->DomainCapabilities.empty()) {
    out << "\n  领域能力（不挑 Runtime，只验证据）：\n";
    for (const auto& cap : Sorted(def->DomainCapabilities)) EvidenceRow(out, cap, reg.EvidenceOf(cap));
  }
  out << "\n提示：只有 yes 够用。unknown 是「我们没验过」，auth-required 是「你去登录」，\n"
      << "      unenforceable 是「名义上有但管不住」—— 三者的下一步各不相同。\n";
  return {};
}

// --- resolve, explain, delivery ------------------------------------------------

struct ResolveOptions {
  std::string task;
  std::string skill;
  std::string role;
};

// Words that are not one of the three flags are skipped without an error, and a repeated flag
// keeps its last value.
ResolveOptions ReadResolveOptions(const front::Words& words) {
  ResolveOptions o;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string* into = words[i] == "--task"       ? &o.task
                        : words[i] == "--skill"    ? &o.skill
                        : words[i] == "--employee" ? &o.role
                                                   : nullptr;
    if (into == nullptr) continue;
    *into = i + 1 < words.size() ? words[i + 1] : std::string();
    // Steps over the value so that it is not read as a flag itself. For "--task --skill x" the
    // task becomes "--skill" and x is skipped.
    if (i + 1 < words.size()) ++i;
  }
  return o;
}

base::Error NoSkillFor(const std::string& role) {
  return base::Error::New("角色 " + base::Quote(role) + " 名下没有注册任何 Skill");
}

// Gathers what Resolve needs at the moment of the call: probes of this machine, runtime states,
// the permissions in effect for the task and the validators on hand. The probes and the gateway
// request run on each call, so callers do it once per command.
workforce::ResolveInput LiveInput(const Cmd& c, const LiveSources& live, const std::string& skill,
                                  const std::string& role, const std::string& task) {
  workforce::ResolveInput in;
  in.SkillID = skill;
  in.EmployeeRole = role;
  in.TaskID = task;
  // Keyed by name, so of two probe results with the same name the later one stays.
  for (auto& st : live.environment()) in.Environment[st.Name] = st;
  in.Runtimes = live.runtimes();
  in.GrantedPermissions = LivePermissions(c, task);
  in.AvailableValidators = workforce::DefaultValidatorRegistry().Available();
  return in;
}

// Serves both resolve and explain, which differ only in printing JSON or prose. An explicit
// --skill wins; otherwise the first skill registered for the role is used. The role still goes to
// Resolve when both are given.
base::Error SkillResolve(const Cmd& c, const SkillRegistry& reg, const front::Words& words, bool explain,
                         const LiveSources& live) {
  ResolveOptions o = ReadResolveOptions(words);
  std::string skill = o.skill;
  if (skill.empty() && !o.role.empty()) {
    auto skills = reg.ForEmployee(o.role);
    if (skills.empty()) return NoSkillFor(o.role);
    skill = skills.front().SkillID;
  }
  if (skill.empty()) {
    return base::Error::New("用法：" + Prog() + " skill resolve --employee <role> [--task <id>] [--skill <id>]");
  }
  auto plan = workforce::Resolve(reg, LiveInput(c, live, skill, o.role, o.task));
  if (!plan.ok()) return plan.error();
  if (explain) {
    c.out << plan->Explain();
  } else {
    base::WriteJsonIndentLineTo(c.out, workforce::ToJson(*plan));
  }
  return {};
}

// The task the typed id names in the workspace's list: an exact id, else the
// only id it begins. Nothing when the list cannot be read or nothing matches.
base::Result<std::optional<vocab::CommandPayload>> FindDeliveryTask(const Cmd& c, const std::string& typed) {
  auto list = gateway::AllCommands(c.client, c.ctx, gateway::ReadBound::kProgress);
  // A failed read is not reported as an error: SkillDelivery goes on with the id as typed and with
  // no status, files or summary for the task.
  if (list.error) return std::optional<vocab::CommandPayload>();
  // Points into list.tasks, so the list has to stay alive and unchanged until the match is copied
  // out at the end.
  const vocab::CommandPayload* hit = nullptr;
  bool ambiguous = false;
  for (const auto& t : list.tasks) {
    // An exact match returns at once, even after several prefix matches. With ids ab1, ab2 and ab,
    // typing "ab" yields the third, while "a" is refused as ambiguous.
    if (t.id == typed) return std::optional<vocab::CommandPayload>(t);
    if (t.id.starts_with(typed)) {
      ambiguous = ambiguous || hit != nullptr;
      hit = &t;
    }
  }
  if (ambiguous) return base::Error::New("任务 id " + base::Quote(typed) + " 对上了不止一条，请给出完整 id");
  if (hit == nullptr) return std::optional<vocab::CommandPayload>();
  return std::optional<vocab::CommandPayload>(*hit);
}

// Judges whether a task counts as delivered. The skill is settled first because its validator
// requirements and delivery contract drive the rest. A verdict other than delivered is still a
// successful run: it is printed with its reason, and only bad arguments, failed lookups or a
// failed resolve return an error.
base::Error SkillDelivery(const Cmd& c, const SkillRegistry& reg, const front::Words& words, const LiveSources& live) {
  ResolveOptions o = ReadResolveOptions(words);
  if (o.task.empty() || o.role.empty()) {
    return base::Error::New("用法：" + Prog() + " skill delivery --task <id> --employee <role> [--skill <id>]");
  }
  SkillDefinition def;
  if (!o.skill.empty()) {
    auto d = reg.Lookup(o.skill, "");
    if (!d.ok()) return d.error();
    def = *d;
  } else {
    auto skills = reg.ForEmployee(o.role);
    if (skills.empty()) return NoSkillFor(o.role);
    def = skills.front();
  }
  auto plan = workforce::Resolve(reg, LiveInput(c, live, def.SkillID, o.role, o.task));
  if (!plan.ok()) return plan.error();
  auto found = FindDeliveryTask(c, o.task);
  if (!found.ok()) return found.error();
  workforce::ValidationInput v;
  // Starts from the typed id so that the output and the changes request still have one when no
  // task matched. A match replaces it with the full id, which matters when only a prefix was
  // typed.
  v.TaskID = o.task;
  if (*found) {
    v.TaskID = (*found)->id;
    v.CommandStatus = (*found)->status;
    v.FilesTouched = (*found)->files_touched;
    v.Summary = (*found)->summary;
  }
  // Changes are optional input. If they cannot be read, the artifact lists stay empty and the
  // validators judge without them.
  if (auto ch = gateway::GetChanges(c.client, c.ctx, v.TaskID); ch.ok() && ch->changes) {
    std::vector<std::string> paths, kinds;
    const auto files = ch->changes->files.value_or(std::vector<vocab::FileChange>{});
    // One "diff" entry stands for having any changed file at all; then each file adds its own kind
    // if it has one. Kinds are not made unique: two files of the same kind k give diff, k, k.
    if (!files.empty()) kinds.push_back("diff");
    for (const auto& f : files) {
      paths.push_back(f.path);
      if (auto k = vocab::ArtifactKindOf(f.path); !k.empty()) kinds.push_back(k);
    }
    v.Artifacts = paths;
    v.ArtifactKinds = kinds;
  }
  auto validators = workforce::DefaultValidatorRegistry();
  auto [results, all_passed] = validators.Run(def.ValidatorRequirements, v);
  (void)all_passed;
  workforce::DeliveryInput in;
  in.Contract = def.Delivery;
  in.Plan = *plan;
  in.Results = results;
  in.Validation = v;
  in.DependenciesDone = true;
  in.Approved = false;
  workforce::DeliveryVerdict verdict = workforce::Deliverable(in);
  c.out << "Task     : " << v.TaskID << "\n";
  c.out << "Employee : " << o.role << " / " << def.SkillID << "@" << def.Version << "\n";
  c.out << "State    : " << verdict.State << "\n";
  c.out << "为什么   : " << verdict.Reason << "\n";
  if (!verdict.Missing.empty()) {
    c.out << "差这几件：\n";
    for (const auto& m : verdict.Missing) c.out << "  · " << m << "\n";
  }
  if (!results.empty()) {
    c.out << "\n校验逐条：\n";
    for (const auto& r : results) c.out << "  " << PadRunes(r.Validator, 18) << " " << PadRunes(r.Status, 11) << " " << r.Why << "\n";
  }
  c.out << "\n⚠️ 只有 DELIVERED 算交付。Agent 自报完成只产生候选。\n";
  return {};
}

// --- plan ----------------------------------------------------------------------

struct PlanArgs {
  std::string goal;
  std::vector<std::string> hire;
  bool approval = false;
  std::vector<workforce::Assignment> assignments;
  std::optional<workforce::Assignment> synthesis;
  bool materialize = false;
  bool allow_unassigned = false;
};

std::string PlanUsage() {
  return "用法：" + Prog() + " skill plan --goal <一句话> [--assign <role>=<这一条要做的事>]… " +
         "[--synthesis <role>=<把几条交付合起来>] [--hire <role,role>] [--approval] [--materialize]\n" +
         "  不给 --assign 就不拆（一条任务，正文 = 目标）；--materialize 才真的排队，否则只画图。";
}

// Splits at the first equals sign, so the text may contain more of them: "dev=set a=b" gives role
// "dev" and text "set a=b". Both sides are trimmed and neither may be blank. The flag name is used
// only in the message.
base::Result<workforce::Assignment> ParseAssignment(const std::string& flag, const std::string& value) {
  auto eq = value.find('=');
  workforce::Assignment a;
  if (eq != std::string::npos) {
    a.Role = vocab::text::TrimSpace(std::string_view(value).substr(0, eq));
    a.Text = vocab::text::TrimSpace(std::string_view(value).substr(eq + 1));
  }
  if (eq == std::string::npos || a.Role.empty() || a.Text.empty()) {
    return base::Error::New(flag + " 要写成 <role>=<这一条要做的事>，收到 " + base::Quote(value));
  }
  return a;
}

// Adds dependencies to an assignment parsed earlier. The ids named on the right are not checked
// here for existence, only the one on the left. Using the flag again for the same assignment
// appends.
base::Error ParseAfter(PlanArgs& args, const std::string& value) {
  auto eq = value.find('=');
  std::string id = eq == std::string::npos ? "" : std::string(vocab::text::TrimSpace(std::string_view(value).substr(0, eq)));
  std::string_view deps = eq == std::string::npos ? std::string_view() : std::string_view(value).substr(eq + 1);
  if (eq == std::string::npos || id.empty() || vocab::text::TrimSpace(deps).empty()) {
    return base::Error::New("--after 要写成 <分工id>=<它要等的分工id,…>，收到 " + base::Quote(value));
  }
  for (std::size_t i = 0; i < args.assignments.size(); ++i) {
    auto& a = args.assignments[i];
    std::string aid(vocab::text::TrimSpace(a.ID));
    // ParseAssignment leaves the id empty, so an assignment answers to its position counted from
    // 1. "--after 2=1" makes the second assignment wait for the first.
    if (aid.empty()) aid = std::to_string(i + 1);
    if (aid != id) continue;
    for (auto piece : vocab::text::Split(deps, ',')) {
      auto t = vocab::text::TrimSpace(piece);
      // Blank pieces are dropped, so "3=1,,2" adds just 1 and 2.
      if (!t.empty()) a.After.emplace_back(t);
    }
    return {};
  }
  return base::Error::New("--after " + base::Quote(value) + "：前面没有 id 为 " + base::Quote(id) +
                          " 的 --assign（--after 要写在它引用的 --assign 之后）");
}

// Reads the words from left to right and, unlike ReadResolveOptions, refuses one it does not know.
// The first bad value ends the parse.
base::Result<PlanArgs> ParsePlanArgs(const front::Words& words) {
  PlanArgs a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Takes the following word and moves the index past it. At the end of the line it gives an
    // empty string, which the assignment and --after parsers refuse, and which fails the goal
    // check below.
    auto next = [&] { return i + 1 < words.size() ? words[++i] : std::string(); };
    if (w == "--goal") {
      a.goal = next();
    } else if (w == "--hire") {
      // A later --hire replaces the earlier list rather than extending it.
      a.hire.clear();
      // Named so that the text outlives the loop over its pieces.
      const std::string value = next();
      for (auto piece : vocab::text::Split(value, ',')) a.hire.emplace_back(piece);
    } else if (w == "--assign" || w == "--synthesis") {
      auto as = ParseAssignment(w, next());
      if (!as.ok()) return as.error();
      if (w == "--assign") {
        a.assignments.push_back(*as);
      } else {
        a.synthesis = *as;
      }
    } else if (w == "--after") {
      if (base::Error err = ParseAfter(a, next())) return err;
    } else if (w == "--approval") {
      a.approval = true;
    } else if (w == "--materialize") {
      a.materialize = true;
    } else if (w == "--allow-unassigned") {
      a.allow_unassigned = true;
    } else {
      return base::Error::New("不认识的参数 " + base::Quote(w) + "\n" + PlanUsage());
    }
  }
  // Blankness is tested on a trimmed copy; the goal itself is kept with its spaces.
  if (vocab::text::TrimSpace(a.goal).empty()) return base::Error::New(PlanUsage());
  return a;
}

// A first entry that is empty counts as no hire list, just like an empty list.
bool HireGiven(const PlanArgs& a) { return !a.hire.empty() && !a.hire.front().empty(); }

// Hands planning to the server, which queues the tasks, then prints the plan and tasks it answers
// with. The local skill registry plays no part, and --hire is not sent, hence the warning.
base::Error PlanMaterialize(const Cmd& c, const PlanArgs& a) {
  // Checked before anything is printed or sent, since the tasks belong to a workspace.
  if (vocab::text::TrimSpace(c.client.config().ws).empty()) {
    return base::Error::New("--materialize 要在一个已配对的工作区里跑（这里没有工作区绑定）");
  }
  if (HireGiven(a)) c.out << "⚠ --materialize 时 --hire 不起作用：服务端只按这个工作区**真雇了**的员工派活。\n";
  base::Json body = base::Json::object();
  body["goal"] = a.goal;
  // Optional keys are added only when asked for, so the request never carries an empty assignment
  // list or a false flag.
  if (!a.assignments.empty()) {
    base::Json list = base::Json::array();
    for (const auto& as : a.assignments) {
      base::Json j{{"role", as.Role}, {"text", as.Text}};
      if (!as.After.empty()) j["after"] = as.After;
      list.push_back(std::move(j));
    }
    body["assignments"] = std::move(list);
  }
  if (a.synthesis) body["synthesis"] = base::Json{{"role", a.synthesis->Role}, {"text", a.synthesis->Text}};
  if (a.approval) body["require_approval"] = true;
  if (a.allow_unassigned) body["allow_unassigned"] = true;
  auto url = c.client.Url("/workflows");
  if (!url.ok()) return url.error();
  base::Json answer;
  // On failure nothing about a plan or queue has been printed yet.
  if (base::Error err = c.client.DoJson(Once(c), "POST", *url, &body, &answer)) return err;
  workforce::WorkflowPlan plan;
  // One task from the answer. The depends field holds the ids of other tasks, not plan node ids,
  // which is why they are shortened the same way as the task's own id when printed.
  struct Queued {
    std::string id, node, employee, role, text, status;
    std::vector<std::string> depends;
  };
  std::vector<Queued> queued;
  {
    // The read calls return nothing to check one by one; the reader keeps the failure, and error()
    // is asked once after all fields are read.
    base::JsonIn in(answer, "wfMaterialized");
    base::Json raw_plan;
    in.Raw("plan", &raw_plan);
    in.List("commands", "command", &queued, [](base::JsonIn& r, Queued* q) {
      r.Str("id", &q->id);
      r.Str("node_id", &q->node);
      r.Str("employee_id", &q->employee);
      r.Str("employee_role", &q->role);
      r.Str("text", &q->text);
      r.StrList("depends_on", &q->depends);
      r.Str("status", &q->status);
    });
    if (base::Error err = in.error()) return err;
    // A missing or null plan is accepted: the plan stays in its default state and the queued tasks
    // are still listed.
    if (!raw_plan.is_null()) {
      if (base::Error err = workforce::FromJson(raw_plan, &plan)) return err;
    }
  }
  c.out << plan.Render();
  c.out << "已排队 " << queued.size() << " 条任务：\n";
  for (const auto& q : queued) {
    c.out << "  " << base::ClipBytes(q.id, 8) << "  [" << q.node << "] " << q.status;
    if (!q.role.empty()) c.out << "  " << q.role;
    if (!q.depends.empty()) {
      std::vector<std::string> short_ids;
      for (const auto& d : q.depends) short_ids.push_back(base::ClipBytes(d, 8));
      c.out << "  ← " << vocab::text::Join(short_ids, ", ");
    }
    c.out << "\n          正文: " << vocab::OneLine(q.text, 120) << "\n";
  }
  // Guarded because the server may answer with no tasks, and then there is no first one to name.
  if (!queued.empty()) c.out << "盯着看：" << Prog() << " task watch " << base::ClipBytes(queued[0].id, 8) << "\n";
  return {};
}

// Without --materialize this only draws: the plan is worked out in process from the registry and
// no request is sent here.
base::Error SkillPlan(const Cmd& c, const SkillRegistry& reg, const front::Words& words) {
  auto a = ParsePlanArgs(words);
  if (!a.ok()) return a.error();
  if (a->materialize) return PlanMaterialize(c, *a);
  std::vector<std::string> hired = a->hire;
  // With no hire list, every role named by a registered skill is taken as hired. The set filters
  // out repeats while the vector keeps the order of first appearance.
  if (!HireGiven(*a)) {
    std::set<std::string> seen;
    for (const auto& s : reg.List()) {
      for (const auto& r : s.EmployeeRoles) {
        if (seen.insert(r).second) hired.push_back(r);
      }
    }
  }
  workforce::PlanInput in;
  in.Goal = a->goal;
  in.Hired = hired;
  // Passed as a pointer, so the registry must outlive the Plan call; it is a local of RunSkill,
  // which does.
  in.Registry = &reg;
  in.RequireApproval = a->approval;
  in.Assignments = a->assignments;
  in.Synthesis = a->synthesis;
  in.AllowUnassigned = a->allow_unassigned;
  auto plan = workforce::Plan(in);
  if (!plan.ok()) return plan.error();
  c.out << plan->Render();
  c.out << "（只画了图，没有排队。要真的建出任务加 --materialize）\n";
  return {};
}

std::string SkillUsage(const std::string& word) {
  const std::string p = Prog();
  return "未知子命令 " + base::Quote(word) + "\n用法：\n  " + p + " skill list\n  " + p + " skill show <skill>\n  " + p +
         " skill evidence <skill>\n  " + p + " skill resolve --employee <role> [--task <id>]\n  " + p +
         " skill explain --employee <role> [--task <id>]\n  " + p +
         " skill plan --goal <一句话> [--assign <role>=<这一条要做的事>]… [--synthesis <role>=<综合>] [--materialize]\n  " +
         p + " skill delivery --task <id> --employee <role>";
}

// An index at or past the end gives an empty list instead of an invalid iterator. For a bare
// "skill resolve" and index 2 the rest is empty, and the subcommand prints its usage.
front::Words From(const front::Words& words, std::size_t i) {
  return i < words.size() ? front::Words(words.begin() + static_cast<long>(i), words.end()) : front::Words{};
}

// Text made only of spaces counts as empty; other text is returned untrimmed.
std::string OrDash(const std::string& s) { return vocab::text::TrimSpace(s).empty() ? "—" : s; }

}  // namespace

// Builds the registry anew on each call: skills first, then one record for each name in
// CapabilityNames, then the fixed Android rows. The first refused entry ends the load, so callers
// never get a partly filled registry.
base::Result<SkillRegistry> LoadSkillRegistry() {
  SkillRegistry reg;
  for (auto& def : workforce::BuiltinSkills()) {
    if (base::Error err = reg.Register(std::move(def))) return err;
  }
  std::map<std::string, std::vector<std::string>> kinds;
  std::map<std::string, std::string> why;
  for (const auto& kind : KnownRuntimeKinds()) {
    auto adapter = runtimes::AdapterFor(kind, kind);
    if (!adapter) continue;
    for (const auto& [cap, fact] : adapter->Capabilities()) {
      // Only a full yes counts as support. A runtime with any weaker level is left out here, and a
      // capability with no yes at all is recorded as unknown below.
      if (fact.level != runtimes::CapLevel::kYes) continue;
      kinds[cap].push_back(kind);
      // The first non-empty reason in registry order is kept. If two runtimes both say yes, both
      // are listed as compatible but only the first one's reason is quoted.
      if (why[cap].empty()) why[cap] = fact.why;
    }
  }
  for (const auto& cap : CapabilityNames()) {
    CapabilityEvidence ev;
    ev.Capability = cap;
    ev.EvidenceRef = "cmd/vantrel 能力矩阵（各适配器自报，每格带 Why）";
    ev.Status = workforce::kStatusActive;
    if (kinds.count(cap)) {
      ev.EvidenceLevel = workforce::kEvidenceYes;
      ev.Why = why[cap];
      ev.RuntimeCompatibility = kinds[cap];
    } else {
      ev.EvidenceLevel = workforce::kEvidenceUnknown;
      ev.Why = "没有任何一家 Runtime 在这条能力上给到 yes —— 没验过，不是做不到";
    }
    if (base::Error err = reg.PutEvidence(std::move(ev))) return err;
  }
  // These records name no compatible runtimes, so the capability command prints a dash on that
  // line.
  for (const auto& row : kAndroid) {
    CapabilityEvidence ev;
    ev.Capability = row.capability;
    ev.EvidenceLevel = workforce::kEvidenceYes;
    ev.Why = row.why;
    ev.EvidenceRef = row.ref;
    ev.SourceRevision = "5eed0a1";
    ev.BuildIdentity =
        "sha256=0000000000000000000000000000000000000000000000000000000000000000 "
        "package=com.vantrel.android.foundation versionName=1.0.0 compileSdk=35";
    ev.Status = workforce::kStatusActive;
    if (base::Error err = reg.PutEvidence(std::move(ev))) return err;
  }
  return reg;
}

// The configured path wins, so "/w" gives "/w/.marrowbay"; otherwise the current directory is
// used. The error_code form keeps an unreadable current directory from throwing, and the relative
// name is returned in that case.
std::string MarrowbayStateDir(const front::Config& cfg) {
  std::string root = cfg.path;
  if (root.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return ".marrowbay";
    root = cwd.string();
  }
  return (std::filesystem::path(root) / ".marrowbay").string();
}

std::map<std::string, workforce::RuntimeState> LiveRuntimeStates() {
  std::map<std::string, workforce::RuntimeState> out;
  // Read once, so all cooldowns are judged against the same instant.
  const base::Time now = base::Time::Now();
  for (const auto& kind : KnownRuntimeKinds()) {
    auto adapter = runtimes::AdapterFor(kind, kind);
    if (!adapter) continue;
    workforce::RuntimeState st;
    st.Kind = kind;
    // Detection alone decides both Healthy and Authed, so the two are equal in every state
    // returned here.
    bool installed = runtimes::DetectRuntime(kind).ok();
    st.Healthy = installed;
    st.Authed = installed;
    st.CoolingDown = selection::HostCooldownLedger().CoolingDown(kind, now).has_value();
    // Every level is kept as text, weaker ones included, whereas LoadSkillRegistry keeps only yes.
    // Resolve thus sees what each runtime offers, not just what is fully supported.
    for (const auto& [cap, fact] : adapter->Capabilities()) st.Capabilities[cap] = std::string(runtimes::CapLevelText(fact.level));
    out[kind] = std::move(st);
  }
  return out;
}

// Holds the functions, not their results, so the machine is probed only when LiveInput calls them.
// Commands such as list and show never pay for it, and a caller can pass other sources.
LiveSources MachineSources() { return LiveSources{provision::ProbeAll, LiveRuntimeStates}; }

std::map<std::string, bool> LivePermissions(const Cmd& c, const std::string& task) {
  auto r = gateway::PermissionsFor(c.client, c.ctx, task);
  // A failed read gives an empty map, so no permission is reported as granted on the strength of a
  // request that did not succeed.
  if (r.error) return {};
  return r.perms.effective;
}

// The first word is the command itself, so the subcommand sits at index 1 and its arguments start
// at 2. No subcommand means list. The registry is loaded before the dispatch, so a load failure is
// reported whatever the subcommand.
base::Error RunSkill(const Cmd& c, const front::Words& words, const LiveSources& live) {
  auto reg = LoadSkillRegistry();
  if (!reg.ok()) return reg.error();
  const std::string word = ArgAt(words, 1);
  if (word == "list" || word.empty()) return SkillList(c.out, *reg);
  if (word == "show") return SkillShow(c.out, *reg, ArgAt(words, 2));
  if (word == "evidence") return SkillEvidence(c.out, *reg, ArgAt(words, 2));
  if (word == "resolve" || word == "explain") return SkillResolve(c, *reg, From(words, 2), word == "explain", live);
  if (word == "delivery") return SkillDelivery(c, *reg, From(words, 2), live);
  if (word == "plan") return SkillPlan(c, *reg, From(words, 2));
  return base::Error::New(SkillUsage(word));
}

// A shorthand for skill delivery with a default role, so both commands give the same verdict for
// the same task and role. If --employee comes last with no value, the role is empty and
// SkillDelivery answers with its own usage text.
base::Error RunAcceptanceShow(const Cmd& c, const front::Words& words, const LiveSources& live) {
  if (ArgAt(words, 1) != "show" || ArgAt(words, 2).empty()) {
    return base::Error::New("用法：" + Prog() + " acceptance show <task_id> [--employee <role>]");
  }
  std::string role = "ai_developer";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--employee") role = ArgAt(words, i + 1);
  }
  auto reg = LoadSkillRegistry();
  if (!reg.ok()) return reg.error();
  // The id is placed right after its flag, so ReadResolveOptions takes it as a value whatever it
  // looks like.
  return SkillDelivery(c, *reg, {"--task", ArgAt(words, 2), "--employee", role}, live);
}

// Both subcommands print the same evidence record; explain adds a table of what each runtime
// reports. The record lists only runtimes at level yes, while the table shows weaker levels too.
base::Error RunCapability(std::ostream& out, const front::Words& words) {
  const std::string word = ArgAt(words, 1);
  if (word != "explain" && word != "evidence") {
    return base::Error::New("用法：\n  " + Prog() + " capability explain <capability>\n  " + Prog() +
                            " capability evidence <capability>");
  }
  const std::string cap = ArgAt(words, 2);
  if (cap.empty()) return base::Error::New("要指定一个 capability，例如 execute / stream / permission");
  auto reg = LoadSkillRegistry();
  if (!reg.ok()) return reg.error();
  CapabilityEvidence ev = reg->EvidenceOf(cap);
  out << "Capability     : " << ev.Capability << "\n";
  out << "Evidence Level : " << ev.EvidenceLevel << "\n";
  out << "够不够开跑     : " << (workforce::EvidenceSufficient(ev.EvidenceLevel) ? "true" : "false")
      << "（只有 yes 够）\n";
  out << "凭什么         : " << OrDash(ev.Why) << "\n";
  out << "出处           : " << OrDash(ev.EvidenceRef) << "\n";
  out << "验于代码版本   : " << OrDash(ev.SourceRevision) << "\n";
  out << "验于哪个二进制 : " << OrDash(ev.BuildIdentity) << "\n";
  out << "在哪几家成立   : " << OrDash(vocab::text::Join(ev.RuntimeCompatibility, ", ")) << "\n";
  out << "validator 背书 : " << OrDash(ev.Validator) << "\n";
  if (word == "explain") {
    out << "\n各家 Runtime 在这条能力上的档位（取自已有能力矩阵，不是另一份表）：\n";
    for (const auto& kind : KnownRuntimeKinds()) {
      auto adapter = runtimes::AdapterFor(kind, kind);
      if (!adapter) continue;
      // Kept in a variable because the iterator below points into it until the row is printed.
      auto caps = adapter->Capabilities();
      auto it = caps.find(cap);
      if (it == caps.end()) continue;
      out << "  " << PadRunes(kind, 16) << " " << PadRunes(runtimes::CapLevelText(it->second.level), 15) << " "
          << runtimes::ClipProgress(it->second.why) << "\n";
    }
  }
  return {};
}

// With an id it prints that record as JSON; without one it prints counts by type. Only the state
// directory is read, so no gateway is involved.
base::Error RunMemory(const front::Config& cfg, const front::Words& words, front::Io& io) {
  if (ArgAt(words, 1) != "explain") return base::Error::New("用法：" + Prog() + " memory explain <id>");
  workforce::FileRepository repo(MarrowbayStateDir(cfg));
  workforce::MemoryLoad load = repo.Load();
  // A partial load is a warning, not a failure: the records that could be read are still shown. It
  // goes to the error stream, apart from the output.
  if (load.error) io.err << "⚠️ 部分记忆读不出来（已跳过，不当成空）: " << load.error.message() << "\n";
  if (words.size() > 2) {
    workforce::MemoryRecord rec;
    if (!load.store.Get(words[2], &rec)) return base::Error::New("没有这条记忆：" + words[2]);
    base::WriteJsonIndentLineTo(io.out, workforce::ToJson(rec));
    io.out << "\n⚠️ 记忆 ≠ 授权：这条记录不论写着什么，都不会让这台机器多出一档权限。\n";
    return {};
  }
  io.out << "统一记忆库（.marrowbay）：\n";
  for (const auto& type : workforce::MemoryTypes()) {
    std::size_t n = load.store.ByType(type).size();
    // Types with no records are left out, so an empty store prints just the heading.
    if (n > 0) io.out << "  " << PadRunes(type, 20) << " " << n << " 条\n";
  }
  if (auto conflicts = load.store.Conflicts(); !conflicts.empty()) {
    io.out << "  " << PadRunes("CONFLICT", 20) << " " << conflicts.size() << " 条 ⚠️\n";
  }
  return {};
}

}  // namespace workcmds
