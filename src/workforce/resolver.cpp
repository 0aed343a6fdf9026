/*
 * Checks one skill against a snapshot of capabilities, permissions, validators, devices, runtimes
 * and tools, and reports what stands in the way. Once the skill is found, Resolve does not stop at
 * the first problem: each check appends its own blocking rows, so the caller sees everything at
 * once. WorstStatus then reduces the rows to one status. CandidateRuntimes ranks the runtimes that
 * could take the task. ToJson and Explain render the finished plan for programs and for people.
 */
#include "workforce/resolver.h"

#include <algorithm>
#include <set>

#include "base/json_record.h"
#include "workforce/text.h"

namespace workforce {

// DEGRADED counts as blocked here too, as does an empty or unknown status.
bool ResolutionBlocked(std::string_view status) { return status != kReady; }

namespace {

// A key missing from the map counts as not granted or not available.
bool Marked(const std::map<std::string, bool>& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second;
}

// The requirement a capability below "yes" makes, or none at "yes".
void CapabilityShortfall(const CapabilityEvidence& ev, std::vector<BlockingRequirement>* out) {
  if (ev.EvidenceLevel == kEvidenceYes) return;
  // The evidence's own reason wins; the generic text only fills an empty one.
  std::string why = ev.Why.empty() ? "证据档位是 " + ev.EvidenceLevel + "，不足以开跑（只有 yes 够）" : ev.Why;
  // Missing authorisation is the one level the user can settle; other levels below yes are
  // assigned to "us".
  if (ev.EvidenceLevel == kEvidenceAuthRequired) {
    out->push_back({"auth", ev.Capability, why, "user", kBlockedAuth});
  } else {
    out->push_back({"capability", ev.Capability, why, "us", kBlockedCapability});
  }
}

// Counts all the capabilities a runtime has at yes, not just the required ones, so that broader
// runtimes rank higher.
int YesCount(const RuntimeState& rt) {
  return static_cast<int>(std::count_if(rt.Capabilities.begin(), rt.Capabilities.end(),
                                        [](const auto& kv) { return kv.second == kEvidenceYes; }));
}

std::vector<std::string> CandidateRuntimes(const std::vector<std::string>& required, const ResolveInput& in) {
  std::vector<std::pair<int, std::string>> scored;
  for (const auto& entry : in.Runtimes) {
    // Named references rather than a structured binding: the lambda below
    // uses one, which not every C++20 compiler allows of a binding.
    const auto& kind = entry.first;
    const auto& rt = entry.second;
    if (!rt.Healthy || !rt.Authed || rt.CoolingDown) continue;
    // A capability the runtime does not list counts as not covered. With no required capabilities
    // all_of is true, and every healthy, logged-in runtime that is not cooling down qualifies.
    bool all = std::all_of(required.begin(), required.end(), [&](const std::string& c) {
      auto it = rt.Capabilities.find(c);
      return it != rt.Capabilities.end() && it->second == kEvidenceYes;
    });
    if (all) scored.emplace_back(YesCount(rt), kind);
  }
  // Highest count first, then by name: with a at 5, b at 7 and c at 5 the order is b, a, c. Kinds
  // are map keys and so unique, which makes the result the same on each run.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& [score, kind] : scored) out.push_back(kind);
  return out;
}

std::string WorstStatus(const std::vector<BlockingRequirement>& reqs) {
  if (reqs.empty()) return kReady;
  // This list is the priority, whatever order the rows were added in. A capability row followed by
  // an auth row gives BLOCKED_AUTH. A new blocked status has to be added here, or it falls through
  // to BLOCKED_CAPABILITY at the end.
  for (const char* s : {kBlockedAuth, kBlockedPermission, kBlockedDevice, kBlockedValidator, kBlockedCapability,
                        kBlockedEnvironment, kBlockedRuntime}) {
    for (const auto& r : reqs) {
      if (r.Status == s) return s;
    }
  }
  return kBlockedCapability;
}

}  // namespace

base::Result<ResolvedSkillPlan> Resolve(const SkillRegistry& reg, const ResolveInput& in) {
  auto found = reg.Lookup(in.SkillID, in.Version);
  if (!found.ok()) return found.error();
  const SkillDefinition& def = *found;

  ResolvedSkillPlan p;
  p.ResolvedSkill = def.SkillID;
  p.Version = def.Version;
  p.EmployeeRole = in.EmployeeRole;
  p.TaskID = in.TaskID;
  p.ContextRequirements = def.ContextRequirements;
  p.PermissionRequirements = def.PermissionRequirements;
  p.RequiredValidators = def.ValidatorRequirements;

  // The set merges the skill's own and the task's extra capabilities without duplicates: {b, a}
  // and {a, c} become a, b, c. Evidence follows this order.
  std::set<std::string> required(def.Capabilities.begin(), def.Capabilities.end());
  required.insert(in.ExtraCapabilities.begin(), in.ExtraCapabilities.end());
  p.RequiredCapabilities.assign(required.begin(), required.end());
  for (const auto& cap : p.RequiredCapabilities) {
    p.Evidence.push_back(reg.EvidenceOf(cap));
    CapabilityShortfall(p.Evidence.back(), &p.BlockingRequirements);
  }
  // Domain capabilities need evidence and can block like the others, but they stay out of
  // RequiredCapabilities and so do not filter the runtimes below. Those already required are
  // passed over, or they would be reported twice.
  for (const auto& cap : def.DomainCapabilities) {
    if (required.count(cap) != 0) continue;
    p.Evidence.push_back(reg.EvidenceOf(cap));
    CapabilityShortfall(p.Evidence.back(), &p.BlockingRequirements);
  }

  for (const auto& tier : def.PermissionRequirements) {
    if (Marked(in.GrantedPermissions, tier)) continue;
    p.BlockingRequirements.push_back({"permission", tier,
                                      "这一档还没批。走已有的任务级授权卡（批准只对这一条任务生效）", "user",
                                      kBlockedPermission});
  }
  for (const auto& id : def.ValidatorRequirements) {
    if (Marked(in.AvailableValidators, id)) continue;
    p.BlockingRequirements.push_back(
        {"validator", id,
         "这个 validator 此刻不可用。⚠️ 当前仓库里没有任何 Validator 实现，所以声明了 validator 的技能都会停在这里 "
         "—— 那是事实，不是可以绕过的形式",
         "us", kBlockedValidator});
  }
  // Only a skill whose tests ask for a real device is held up by a missing one.
  if (def.Tests.RealDevice && !in.RealDeviceConnected) {
    p.BlockingRequirements.push_back({"device", "real_device",
                                      "这个技能的测试要求真机，而此刻没有连着的真机（模拟器 PASS ≠ 真机 PASS）",
                                      "user", kBlockedDevice});
  }

  p.CandidateRuntimes = CandidateRuntimes(p.RequiredCapabilities, in);
  // Runtime problems are reported only if no candidate is left; a logged-out runtime beside a
  // usable one adds no row.
  if (p.CandidateRuntimes.empty()) {
    // One healthy but logged-out runtime is enough to make login the next step, even if others
    // failed for another reason. Its capabilities are not looked at here, so logging in does not
    // guarantee that it will qualify.
    bool unauthed = std::any_of(in.Runtimes.begin(), in.Runtimes.end(),
                                [](const auto& kv) { return kv.second.Healthy && !kv.second.Authed; });
    if (unauthed) {
      p.BlockingRequirements.push_back({"auth", "runtime_login",
                                        "有 Runtime 装着但登录态不可用 —— 下一步是登录，不是换一家", "user",
                                        kBlockedAuth});
    } else {
      p.BlockingRequirements.push_back(
          {"runtime", "any", "本机没有一家 Runtime 同时满足：健康 + 未冷却 + 覆盖这条任务需要的能力", "user",
           kBlockedRuntime});
    }
  }

  bool degraded = false;
  for (const auto& need : def.EnvironmentRequirements) {
    auto it = in.Environment.find(need.Name);
    if (it != in.Environment.end() && it->second.Satisfied) continue;
    // A missing optional tool does not block and gets no row; it only lowers a READY result to
    // DEGRADED further down.
    if (!need.Required) {
      degraded = true;
      continue;
    }
    std::string why;
    // Not probed, not installed and too old are kept apart, as each calls for a different step.
    // The end test must come first because the other branches read through the iterator.
    if (it == in.Environment.end()) {
      why = need.Name + " 还没探测过（执行体没有跑 env probe）";
    } else if (!it->second.Installed) {
      why = "机器上没有 " + need.Name;
    } else {
      why = need.Name + " 版本不够（要 ≥ " + need.MinVersion + "，实际 " + it->second.Version + "）";
    }
    p.BlockingRequirements.push_back({"environment", need.Name, why, "bootstrap", kBlockedEnvironment});
  }
  // Copies the whole snapshot, including tools this skill does not ask for; map order makes it
  // sorted by name.
  for (const auto& [name, st] : in.Environment) p.EnvironmentStatuses.push_back(st);

  p.ResolutionStatus = WorstStatus(p.BlockingRequirements);
  // DEGRADED replaces only READY, so a real blocker is not hidden behind a missing optional tool.
  if (p.ResolutionStatus == kReady && degraded) p.ResolutionStatus = kDegraded;
  return p;
}

base::Json ToJson(const BlockingRequirement& b) {
  base::JsonOut out;
  out.Str("kind", b.Kind);
  out.Str("what", b.What);
  out.Str("why", b.Why);
  out.Str("next_step_owner", b.NextStepOwner);
  out.Str("status", b.Status);
  return out.take();
}

base::Json ToJson(const ResolvedSkillPlan& p) {
  base::JsonOut out;
  out.Str("resolved_skill", p.ResolvedSkill);
  out.Str("version", p.Version);
  out.Str("employee_role", p.EmployeeRole);
  out.Str("task_id", p.TaskID);
  out.StrList("required_capabilities", p.RequiredCapabilities);
  // Lambdas are used for the lists because ToJson is overloaded and its bare name would be
  // ambiguous.
  out.List("capability_evidence", p.Evidence, [](const CapabilityEvidence& e) { return ToJson(e); });
  out.StrList("context_requirements", p.ContextRequirements);
  out.StrList("permission_requirements", p.PermissionRequirements);
  out.StrList("required_validators", p.RequiredValidators);
  out.StrList("candidate_runtimes", std::optional<std::vector<std::string>>(p.CandidateRuntimes));
  out.List("environment_statuses", p.EnvironmentStatuses, provision::EnvStatusToJson, true);
  out.List("blocking_requirements", p.BlockingRequirements, [](const BlockingRequirement& b) { return ToJson(b); });
  out.Str("resolution_status", p.ResolutionStatus);
  return out.take();
}

std::string ResolvedSkillPlan::Explain() const {
  // A value of only spaces also prints as a dash; anything else is printed untrimmed.
  auto orDash = [](const std::string& s) { return TrimSpace(s).empty() ? std::string("—") : s; };
  std::string b;
  b += "Employee      : " + orDash(EmployeeRole) + "\n";
  b += "Task          : " + orDash(TaskID) + "\n";
  b += "Resolved Skill: " + ResolvedSkill + "@" + Version + "\n";
  b += "Status        : " + ResolutionStatus + "\n\n";
  b += "Required Capabilities（每条都带证据档位，不是布尔）：\n";
  // Lists all gathered evidence, so domain capabilities appear here as well as the required ones.
  for (const auto& e : Evidence) {
    b += "  ";
    b += e.EvidenceLevel == kEvidenceYes ? "✓" : "✗";
    b += " " + e.Capability + " = " + e.EvidenceLevel;
    if (!e.EvidenceRef.empty()) b += "  [" + e.EvidenceRef + "]";
    b += "\n";
  }
  b += "\nRequired Validators：\n";
  if (RequiredValidators.empty()) b += "  （这个技能没有声明 validator）\n";
  for (const auto& v : RequiredValidators) b += "  · " + v + "\n";
  // This section is dropped when there are no probe results, whereas empty validator and runtime
  // lists print a line saying so.
  if (!EnvironmentStatuses.empty()) {
    b += "\nEnvironment Statuses（工具链探测结果）：\n";
    for (const auto& s : EnvironmentStatuses) {
      b += "  ";
      b += s.Satisfied ? "✓" : "✗";
      b += " " + s.Name;
      if (!s.Version.empty()) b += " (" + s.Version + ")";
      if (!s.Satisfied && !s.Why.empty()) b += "  " + s.Why;
      b += "\n";
    }
  }
  b += "\nCandidate Runtimes（按能力证据挑，不按名字）：\n";
  if (CandidateRuntimes.empty()) b += "  （一家都没有）\n";
  for (size_t i = 0; i < CandidateRuntimes.size(); ++i) {
    // The arrow marks the first entry, the best-ranked runtime; the others follow in order of
    // preference.
    b += (i == 0 ? "→ " : "  ") + CandidateRuntimes[i] + "\n";
  }
  if (!BlockingRequirements.empty()) {
    b += "\n差这几件（下一步归谁已经标好）：\n";
    // Rows appear in the order Resolve found them, so the first one need not match the overall
    // status printed at the top.
    for (const auto& r : BlockingRequirements) {
      b += "  [" + r.Status + "] " + r.Kind + ":" + r.What + " —— " + r.Why + "（下一步：" + r.NextStepOwner + "）\n";
    }
  }
  return b;
}

}  // namespace workforce
