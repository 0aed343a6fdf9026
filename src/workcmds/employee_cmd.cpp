/*
 * Lists, shows and hires employees, queues their acceptance tasks and prints the evidence behind a
 * role's skills. RunEmployee takes the first word and hands the rest to one handler, which fetches
 * what it needs, prints to c.out and returns an error or nothing; no state passes from one handler
 * to another. Posts that hire or queue work go out through Once, so a repeat happens only where
 * this code decides on it. The evidence branch works from the skill registry, and its JSON form
 * also weighs the live sources the caller passes in.
 */
#include "workcmds/employee_cmd.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json_indent.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "front/table_writer.h"
#include "vocab/text_util.h"
#include "workforce/delivery.h"
#include "workforce/helpers.h"

namespace workcmds {
namespace {

using workforce::WfEmployee;

// The wait and the pause together bound the acceptance loop: with instant answers it tries at 0,
// 5, ... 90 seconds, about nineteen times.
constexpr std::chrono::seconds kAcceptanceWait{90};
constexpr std::chrono::seconds kAcceptancePause{5};

std::string MachineOrDash(const std::string& device) { return workforce::Dash(workforce::MachineLabel(device)); }

// A template's suggested tiers: "—" when it suggests none (the record keeps
// no difference between an absent and an empty map).
std::string SuggestedLine(const workforce::WfTemplate& t) {
  if (t.Perms.empty()) return workforce::PermLine(std::nullopt);
  return workforce::PermLine(t.Perms);
}

// --- list, show ------------------------------------------------------------

base::Error EmployeeList(const Cmd& c) {
  auto emps = workforce::FetchEmployees(c.ctx, c.client);
  if (!emps.ok()) return emps.error();
  if (emps->empty()) {
    c.out << "这个工作区里还没有 AI 员工。\n雇一个：" << Prog() << " employee create\n";
    return {};
  }
  front::CjkTabWriter tw(c.out, 2);
  tw << "NAME\tROLE\tSTATUS\tMACHINE\tCURRENT TASK\n";
  for (const auto& e : *emps) {
    // The task is shortened first and dashed last, so an empty one still fills its column.
    tw << e.Name << "\t" << workforce::Dash(e.Template.Name) << "\t" << e.Status << "\t" << MachineOrDash(e.DeviceID)
       << "\t" << workforce::Dash(workforce::Ellipsis(e.DeviceCurrentTask, 40)) << "\n";
  }
  return tw.Flush();
}

// The gateway's answer itself, re-indented: no value is read and written
// again.
base::Error EmployeeListJSON(const Cmd& c) {
  auto url = c.client.Url("/employees");
  if (!url.ok()) return url.error();
  std::string body;
  // Goes through Retry and a plain Do because the body is wanted as text, not as a parsed value.
  // Each attempt must use the context it is handed, `actx`, and not c.ctx.
  if (base::Error err = c.client.Retry(c.ctx, "读取员工清单", c.client.options().read_budget, [&](const gateway::Ctx& actx) {
        return c.client.Do(actx, "GET", *url, nullptr, &body, nullptr, gateway::kListAnswerCap);
      })) {
    return err;
  }
  std::optional<std::string> doc = base::IndentJsonAsSent(body);
  // A body that cannot be indented is printed as it came, so the user still sees the answer.
  c.out << (doc ? *doc : body) << "\n";
  return {};
}

// DeviceAlive has three states, and the order of the tests matters: without a machine there is
// nothing to report, an absent value means the heartbeat could not be read, and only then may the
// value be dereferenced. Folding absent into false would report a machine as expired when nothing
// is known about it.
void PrintHeartbeat(std::ostream& out, const WfEmployee& e) {
  if (e.DeviceID.empty()) {
    out << "  心跳      —（还没绑机器）\n";
  } else if (!e.DeviceAlive) {
    out << "  心跳      读不到（不等于它挂了）\n";
  } else if (*e.DeviceAlive) {
    out << "  心跳      在线，" << workforce::HumanAgoSeconds(e.DeviceSecondsAgo) << "\n";
  } else {
    out << "  心跳      过期，最后一次 " << workforce::HumanAgoSeconds(e.DeviceSecondsAgo) << "\n";
  }
}

base::Error EmployeeShow(const Cmd& c, const std::string& who) {
  auto e = workforce::FindEmployee(c.ctx, c.client, who);
  if (!e.ok()) return e.error();
  std::ostream& out = c.out;
  out << e->Name << "\n";
  out << "  角色      " << workforce::Dash(e->Template.Name) << "（" << workforce::Dash(e->Template.Role) << "）\n";
  out << "  状态      " << e->Status << "\n";
  out << "  干活的机器 " << MachineOrDash(e->DeviceID) << "\n";
  PrintHeartbeat(out, *e);
  if (!e->DeviceCurrentTask.empty()) out << "  它那台机器正在跑  " << e->DeviceCurrentTask << "\n";
  out << "  那台机器今天完成  " << e->DoneTodayOnDevice << "\n";
  // The block appears when either side has something to compare. A missing device record is
  // printed as unreadable and not as tiers that are all off, since those call for different steps.
  if (!e->Template.Perms.empty() || e->DevicePerms) {
    out << "  权限（建议 vs 实际）\n    建议  " << SuggestedLine(e->Template) << "\n";
    if (e->DevicePerms) {
      out << "    实际  " << workforce::PermLine(e->DevicePerms) << "\n";
    } else {
      out << "    实际  读不到（那台机器还没有权限记录，不等于各档全关）\n";
    }
  }
  if (!e->DataHints.empty()) out << "  创建时记的数据来源  " << vocab::text::Join(e->DataHints, " / ") << "\n";
  out << "  id        " << e->ID << "\n";
  // The machine line above shows a label, so the raw id is given here for use where the exact
  // value is needed.
  if (!e->DeviceID.empty()) out << "  设备原始 id  " << e->DeviceID << "\n";
  return {};
}

// --- create ----------------------------------------------------------------

base::Error EmployeeCreate(const Cmd& c, const front::Words& words) {
  std::string tmpl, name, device;
  // Stops one short of the end because a flag needs a word after it; a flag in last place is
  // ignored. The value is consumed whatever it looks like, so "--name --device" sets the name to
  // "--device". A repeated flag keeps its last value, and unknown words are skipped.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    std::string* into = words[i] == "--template" ? &tmpl : words[i] == "--name" ? &name : words[i] == "--device" ? &device : nullptr;
    if (into == nullptr) continue;
    *into = words[++i];
  }
  auto url = c.client.Url("/agent-templates");
  if (!url.ok()) return url.error();
  base::Json answer;
  // Both paths read the templates first, so a failure here ends a hire before anything is posted.
  if (base::Error err = c.client.GetWithTransportRetry(c.ctx, "读取角色模板清单", *url, &answer)) return err;
  std::vector<workforce::WfTemplate> templates;
  {
    base::JsonIn in(answer, "templateList");
    in.List("templates", "wfTemplate", &templates, [](base::JsonIn& r, workforce::WfTemplate* t) {
      r.Str("id", &t->ID);
      r.Str("name", &t->Name);
      r.Str("role", &t->Role);
      r.Str("description", &t->Desc);
      r.BoolMap("default_permissions", &t->Perms);
    });
    if (base::Error err = in.error()) return err;
  }
  // Hiring needs a template and a name. With only one of them the code falls through to the list
  // of roles and the usage text, posts nothing and still returns success.
  if (!tmpl.empty() && !name.empty()) {
    base::Json body{{"name", name}, {"template_id", tmpl}};
    // Sent only when given, since hiring first and binding a machine later is a normal order.
    if (!device.empty()) body["device_id"] = device;
    auto post = c.client.Url("/employees");
    if (!post.ok()) return post.error();
    base::Json created;
    // This post creates a record, and a repeat by the transport could hire the same person twice.
    if (base::Error err = c.client.DoJson(Once(c), "POST", *post, &body, &created)) return err;
    WfEmployee e;
    if (base::Error err = workforce::FromJson(created, &e)) return err;
    c.out << "雇好了：" << e.Name << "（" << workforce::Dash(e.Template.Name) << "）\n";
    // Goes by the record the gateway returned, not by the flag that was typed.
    if (e.DeviceID.empty()) {
      c.out << "还没绑机器——绑之前它做不了任何事：" << Prog() << " employee create --device <机器>，或在手机上绑。\n";
    }
    c.out << "提醒：雇人不发放权限。能不能写文件由那台机器上的权限决定，且要在那台机器上确认一次。\n";
    return {};
  }
  c.out << "可选的角色：\n";
  front::CjkTabWriter tw(c.out, 2);
  tw << "  ID\tNAME\tROLE\t建议权限\n";
  for (const auto& t : templates) {
    tw << "  " << t.ID << "\t" << t.Name << "\t" << t.Role << "\t" << SuggestedLine(t) << "\n";
  }
  (void)tw.Flush();
  c.out << "\n用法: " << Prog() << " employee create --template <id> --name <名字> [--device <机器>]\n"
        << "不带 --device 也能建：先雇人、之后再绑机器是常见顺序。\n";
  return {};
}

// --- acceptance run ----------------------------------------------------------

struct AccTask {
  std::string ID, TestID, Status, Text;
};

// Serves both shapes of the acceptance answer: the fields of one task at the top level and each
// row of "tasks".
void DecodeAccTask(base::JsonIn& r, AccTask* t) {
  r.Str("id", &t->ID);
  r.Str("acceptance_test_id", &t->TestID);
  r.Str("status", &t->Status);
  r.Str("text", &t->Text);
}

base::Error EmployeeAcceptanceRun(const Cmd& c, const front::Words& words) {
  if (words.size() < 2 || words[0] != "run") {
    return base::Error::New("用法: " + Prog() + " employee acceptance run <员工名或 id> [--test <验收 id>]\n" +
                            "      验收 id 见 `" + Prog() + " employee readiness`；不带 --test 就把他清单上没过的全部入队");
  }
  std::string test;
  // Starts at 2, behind "run" and the employee. The value is trimmed, so a blank one counts as no
  // test given.
  for (std::size_t i = 2; i + 1 < words.size(); ++i) {
    if (words[i] == "--test") test = vocab::text::TrimSpace(words[++i]);
  }
  auto e = workforce::FindEmployee(c.ctx, c.client, words[1]);
  if (!e.ok()) return e.error();
  base::Json body = base::Json::object();
  // Without the key the request asks for all tests on the list that have not been passed, as the
  // usage text says.
  if (!test.empty()) body["test_id"] = test;
  auto url = WsUrl(c.client, "/employees/", e->ID, "/acceptance/run");
  if (!url.ok()) return url.error();
  // Fixed before the first post, so time spent inside requests counts towards the wait as well.
  // The steady clock keeps a change of the system time from stretching or cutting it.
  const auto deadline = std::chrono::steady_clock::now() + kAcceptanceWait;
  base::Json answer;
  for (int attempt = 1;; ++attempt) {
    // The transport does not repeat this post; the loop does, and only after the one refusal that
    // says the environment has not been probed yet. Repeating after other errors could queue the
    // tasks twice.
    base::Error err = c.client.DoJson(Once(c), "POST", *url, &body, &answer);
    if (!err) break;
    // Checked before the message is read, so that stopping the command is reported as a stop and
    // not as a failure to queue.
    if (c.ctx.Cancelled()) return c.ctx.Err();
    // The refusal is recognised by its wording. If the gateway's text changes, the loop gives up
    // on the first answer instead of waiting.
    if (err.message().find("还没探测过环境") == std::string::npos || std::chrono::steady_clock::now() >= deadline) {
      return base::Error::New("验收入队失败：" + err.message());
    }
    // Said once, on the first refusal, and flushed because the command may then sit silent for up
    // to the whole wait.
    if (attempt == 1) {
      c.out << "等那台机器（" << MachineOrDash(e->DeviceID) << "）的执行体上报环境探测… 它跑着就会自动上报\n";
      c.out.flush();
    }
    // A true result means the wait was cut short by cancellation, which ends the command.
    if (c.ctx.WaitFor(kAcceptancePause)) return c.ctx.Err();
  }
  AccTask top;
  std::vector<AccTask> tasks;
  {
    base::JsonIn in(answer, "acceptanceRun");
    DecodeAccTask(in, &top);
    in.List("tasks", "accTask", &tasks, DecodeAccTask);
    if (base::Error err = in.error()) return err;
  }
  // The top-level task is used only when the list is empty, and its id tells whether there is one.
  // An answer with just an "id" thus prints one row, while one with neither leads to the message
  // that nothing is left to run.
  if (tasks.empty() && !top.ID.empty()) tasks.push_back(top);
  if (tasks.empty()) {
    c.out << e->Name << "：清单上没有待跑的验收（已经全过，或这个岗位没有验收题）\n";
    return {};
  }
  c.out << e->Name << "：已入队 " << tasks.size() << " 条验收任务，绑定的机器 " << MachineOrDash(e->DeviceID)
        << " 接走后真跑\n";
  for (const auto& t : tasks) c.out << "  " << workforce::ShortID(t.ID) << "  " << PadRunes(t.TestID, 24) << " " << t.Text << "\n";
  c.out << "跑完看产物，再记通过：" << Prog() << " employee accept " << e->Name
        << " --test <验收 id> --task <任务 id> --evidence <看得见的东西>\n";
  return {};
}

// --- evidence ----------------------------------------------------------------

std::string Bracketed(const std::vector<std::string>& v) { return "[" + vocab::text::Join(v, " ") + "]"; }

// A concrete reference comes before a stated reason. With neither, the cell says in words that
// this counts as not verified, so it cannot be taken for a mere gap in the table.
std::string EvidenceSource(const workforce::CapabilityEvidence& ev) {
  if (!ev.EvidenceRef.empty()) return ev.EvidenceRef;
  if (!ev.Why.empty()) return ev.Why;
  return "（没有出处 —— 这一格等于没验过）";
}

// Takes a copy, so the registry's own order stays as it is. Strings compare by byte, which makes
// the output the same under any locale; "Web" sorts before "docs".
std::vector<std::string> ByteOrder(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Prints one section per skill: its delivery needs, its capabilities with their evidence, then the
// validators it requires. Capabilities are sorted, while validators keep the order of the skill's
// definition.
void EvidenceText(std::ostream& out, const workforce::SkillRegistry& reg, const std::string& role,
                  const std::vector<workforce::SkillDefinition>& skills) {
  auto available = workforce::DefaultValidatorRegistry().Available();
  out << "Employee : " << role << "\n";
  for (const auto& s : skills) {
    out << "\nSkill    : " << s.SkillID << "@" << s.Version << "  （" << s.Name << "）\n";
    out << "交付要求 : 产物 " << Bracketed(s.Delivery.RequiredArtifacts);
    if (s.Delivery.HumanReview) out << " · **必须有人过目**";
    out << "\n";
    out << "  " << PadRunes("CAPABILITY", 16) << " " << PadRunes("EVIDENCE", 15) << " 出处 / 凭什么\n";
    for (const auto& cap : ByteOrder(s.Capabilities)) {
      auto ev = reg.EvidenceOf(cap);
      out << "  " << PadRunes(cap, 16) << " " << PadRunes(ev.EvidenceLevel, 15) << " " << EvidenceSource(ev) << "\n";
      if (!ev.RuntimeCompatibility.empty()) {
        // The two empty cells carry the same widths as the row above, 16 and 15, so the list lines
        // up under the source column.
        out << "  " << PadRunes("", 16) << " " << PadRunes("", 15) << " 在这几家上成立："
            << vocab::text::Join(ev.RuntimeCompatibility, ", ") << "\n";
      }
    }
    // Domain capabilities get their evidence from the same registry and differ only in the mark at
    // the end of the line.
    for (const auto& cap : ByteOrder(s.DomainCapabilities)) {
      auto ev = reg.EvidenceOf(cap);
      out << "  " << PadRunes(cap, 16) << " " << PadRunes(ev.EvidenceLevel, 15) << " " << EvidenceSource(ev) << "（领域）\n";
    }
    out << "  需要的 validator：" << Bracketed(s.ValidatorRequirements) << "\n";
    for (const auto& v : s.ValidatorRequirements) {
      // The count comes first because [] on a missing name would add it to the map. A validator
      // that is not listed is thus shown as unavailable.
      bool ok = available.count(v) && available[v];
      out << "    " << PadRunes(v, 22) << " " << (ok ? "✓ 可用" : "✗ 此刻不可用（**未实现**，不许当成过）") << "\n";
    }
  }
  out << "\n⚠️ 证据只有 yes 够用。unknown=我们没验过 · auth-required=你去登录 ·\n"
      << "   unenforceable=名义上有但管不住 —— 三者的下一步各不相同。\n";
}

// An empty list is written as null, so a reader of the document must accept null as well as an
// array.
base::Json StrListOrNull(const std::vector<std::string>& v) { return v.empty() ? base::Json(nullptr) : base::Json(v); }

// Resolves one skill against the validators, environment, runtimes and permissions of the moment,
// then writes the resulting plan. Resolve comes before any output, so a failure leaves no half
// document behind.
base::Error EvidenceJSON(const Cmd& c, const workforce::SkillRegistry& reg, const std::string& role,
                         const workforce::SkillDefinition& s, const LiveSources& live) {
  workforce::ResolveInput in;
  in.SkillID = s.SkillID;
  in.EmployeeRole = role;
  auto validators = workforce::DefaultValidatorRegistry().Available();
  in.AvailableValidators = validators;
  // Keyed by name: of two statuses with the same name the later one stands.
  for (auto& st : live.environment()) in.Environment[st.Name] = st;
  in.Runtimes = live.runtimes();
  in.GrantedPermissions = LivePermissions(c, "");
  auto plan = workforce::Resolve(reg, in);
  if (!plan.ok()) return plan.error();
  base::Json doc = base::Json::object();
  doc["employee_role"] = role;
  doc["skill_id"] = s.SkillID;
  doc["skill_name"] = s.Name;
  doc["skill_version"] = s.Version;
  doc["resolution_status"] = plan->ResolutionStatus;
  // Follows the rule of StrListOrNull: no evidence gives null. The loop then has nothing to
  // append, so push_back is only reached on an array.
  base::Json caps = plan->Evidence.empty() ? base::Json(nullptr) : base::Json::array();
  for (const auto& ev : plan->Evidence) {
    base::Json v = base::Json::object();
    v["capability"] = ev.Capability;
    v["evidence_level"] = ev.EvidenceLevel;
    // The verdict is written beside the level, so a reader need not know which levels are enough.
    v["sufficient"] = workforce::EvidenceSufficient(ev.EvidenceLevel);
    if (!ev.Why.empty()) v["why"] = ev.Why;
    if (!ev.EvidenceRef.empty()) v["evidence_ref"] = ev.EvidenceRef;
    if (!ev.RuntimeCompatibility.empty()) v["runtime_compatibility"] = ev.RuntimeCompatibility;
    caps.push_back(std::move(v));
  }
  doc["capabilities"] = std::move(caps);
  doc["required_artifacts"] = StrListOrNull(s.Delivery.RequiredArtifacts);
  doc["required_validators"] = StrListOrNull(s.ValidatorRequirements);
  base::Json avail = base::Json::object();
  // Lists only the validators this skill requires, each with true or false; one that is not
  // registered comes out as false.
  for (const auto& v : s.ValidatorRequirements) avail[v] = validators.count(v) && validators[v];
  doc["validators_available"] = std::move(avail);
  doc["human_review"] = s.Delivery.HumanReview;
  // From here on a key is left out when it has nothing to say, unlike the lists above, which stay
  // in the document as null.
  if (!plan->BlockingRequirements.empty()) {
    base::Json list = base::Json::array();
    for (const auto& b : plan->BlockingRequirements) {
      list.push_back(base::Json{{"kind", b.Kind}, {"what", b.What}, {"why", b.Why}, {"next_step_owner", b.NextStepOwner},
                                {"status", b.Status}});
    }
    doc["blocking"] = std::move(list);
  }
  if (!plan->CandidateRuntimes.empty()) doc["candidate_runtimes"] = plan->CandidateRuntimes;
  if (!plan->EnvironmentStatuses.empty()) {
    base::Json list = base::Json::array();
    for (const auto& st : plan->EnvironmentStatuses) {
      base::Json v{{"name", st.Name}, {"state", st.State}, {"satisfied", st.Satisfied}};
      if (!st.Version.empty()) v["version"] = st.Version;
      if (!st.Why.empty()) v["why"] = st.Why;
      list.push_back(std::move(v));
    }
    doc["environment_statuses"] = std::move(list);
  }
  base::WriteJsonIndentLineTo(c.out, doc);
  return {};
}

}  // namespace

base::Error RunEmployeeEvidence(const Cmd& c, const std::string& role, bool json, const LiveSources& live) {
  auto reg = LoadSkillRegistry();
  if (!reg.ok()) return reg.error();
  auto skills = reg->ForEmployee(role);
  // Besides giving a clear error, this check is what allows skills.front() below.
  if (skills.empty()) return base::Error::New("角色 " + base::Quote(role) + " 名下没有注册任何 Skill");
  // The JSON form describes one skill, the first that ForEmployee returns, while the text form
  // walks through all of them. `live` matters only to the JSON form.
  if (json) return EvidenceJSON(c, *reg, role, skills.front(), live);
  EvidenceText(c.out, *reg, role, skills);
  return {};
}

base::Error RunEmployee(const Cmd& c, const front::Words& words, const LiveSources& live) {
  const std::string first = ArgAt(words, 0);
  // The empty case is handled apart because begin() + 1 would step past the end.
  front::Words rest = words.empty() ? front::Words{} : front::Words(words.begin() + 1, words.end());
  // The flag may stand anywhere after "list", but alone it is read as a subcommand and refused as
  // unknown.
  if (first.empty() || first == "list") return HasWord(words, "--json") ? EmployeeListJSON(c) : EmployeeList(c);
  if (first == "show") {
    if (rest.empty()) return base::Error::New("用法: " + Prog() + " employee show <名字或 id>");
    return EmployeeShow(c, rest[0]);
  }
  if (first == "create") return EmployeeCreate(c, rest);
  if (first == "acceptance") return EmployeeAcceptanceRun(c, rest);
  if (first == "evidence") {
    if (rest.empty()) return base::Error::New("用法: " + Prog() + " employee evidence <role>");
    // The role has to be the first word after "evidence"; the flag is looked for among all the
    // words.
    return RunEmployeeEvidence(c, rest[0], HasWord(words, "--json"), live);
  }
  // These names are known but not available, and the code "not_built" lets a caller tell them from
  // a mistyped subcommand, which gets the error below.
  if (first == "readiness" || first == "env" || first == "ready" || first == "accept" || first == "skill" ||
      first == "runtime") {
    return base::Error::New("employee " + first + "：这个命令在本构建里还没有实现（它所在的模块还没接上）", "not_built");
  }
  return base::Error::New("未知的 employee 子命令 " + base::Quote(first) +
                          "（list / show / create / skill / runtime / evidence / readiness / acceptance run / accept）");
}

}  // namespace workcmds
