/*
 * Completes a partly filled SchedulerServices and turns the gateway's employee list into Employee
 * values. WithDefaults builds the program-wide hooks around the caller's probe wrapper, then
 * copies one into each hook left empty, so a hook the caller set wins. The default employees hook
 * leads to FetchEmployees, which hands the answer to EmployeesFromJson. TaskNeedsToolChannel
 * stands apart and judges granted tiers alone.
 */
#include "selection/scheduler_services.h"

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "runtimes/status.h"
#include "selection/capability_contract.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace selection {

namespace {

// True only when a stored session loads non-empty and the ".task" marker beside it names this
// task. Both ids are trimmed, so a marker holding "t1" plus a newline matches "t1". A blank task
// is refused first, otherwise it would match a blank marker.
bool SessionBelongsTo(const front::Config& cfg, std::string_view kind, std::string_view owner,
                      std::string_view task) {
  const std::string t(vocab::text::TrimSpace(task));
  if (t.empty()) return false;
  if (runtimes::LoadSession(cfg, kind, owner).empty()) return false;
  const std::string path = runtimes::SessionPath(cfg, kind, owner);
  if (path.empty()) return false;
  auto marker = platform::ReadFile(path + ".task");
  return marker.ok() && vocab::text::TrimSpace(*marker) == t;
}

SchedulerServices Builtin(const runtimes::ProbeWrap& wrap) {
  SchedulerServices s;
  s.now = [] { return base::Time::NowUTC(); };
  // Captured by value because the hook outlives the SchedulerServices parameter that `wrap` refers
  // to.
  s.probe = [wrap](const platform::CancelToken& ctx, std::string_view kind, std::string_view program) {
    return ProbeAvailability(ctx, wrap, kind, program);
  };
  s.cooling = [](std::string_view kind, const base::Time& now) { return HostCooldownLedger().CoolingDown(kind, now); };
  s.employees = [](const platform::CancelToken& ctx, gateway::Client& c) { return FetchEmployees(ctx, c); };
  s.permissions = [](const platform::CancelToken& ctx, gateway::Client& c, const std::string& task) {
    return gateway::PermissionsFor(c, ctx, task);
  };
  s.holdsSession = SessionBelongsTo;
  s.parityFor = [](std::string_view) { return std::optional<ParityRow>(); };
  s.osBoundary = NoOsBoundaryProbe;
  s.toolChannelSupported = [](std::string_view) { return false; };
  s.toolChannelWithheldReason = [](std::string_view) { return std::string(); };
  // Both branches answer UNPROVEN; the granted tiers change only the reason text.
  s.toolChannelCached = [](std::string_view, const vocab::GrantedTiers& tiers) {
    if (!vocab::IsGranted(tiers, "write") && !vocab::IsGranted(tiers, "exec")) {
      return ToolChannelVerdict{"UNPROVEN", "这一趟不需要受控通道"};
    }
    return ToolChannelVerdict{"UNPROVEN", "这个构建里受控通道的探针还没接上"};
  };
  s.toolChannelProvenSince = [](std::string_view, const base::Time&) { return false; };
  return s;
}

template <class F>
void Fill(F& mine, const F& theirs) {
  if (!mine) mine = theirs;
}

SchedulerServices Merge(SchedulerServices s, const SchedulerServices& d) {
  Fill(s.now, d.now);
  Fill(s.probe, d.probe);
  Fill(s.cooling, d.cooling);
  Fill(s.employees, d.employees);
  Fill(s.permissions, d.permissions);
  Fill(s.holdsSession, d.holdsSession);
  Fill(s.parityFor, d.parityFor);
  Fill(s.osBoundary, d.osBoundary);
  Fill(s.toolChannelSupported, d.toolChannelSupported);
  Fill(s.toolChannelWithheldReason, d.toolChannelWithheldReason);
  Fill(s.toolChannelCached, d.toolChannelCached);
  Fill(s.toolChannelProvenSince, d.toolChannelProvenSince);
  return s;
}

}  // namespace

SchedulerServices WithDefaults(SchedulerServices s) {
  // Must come before the move below, which may empty s.probeWrap.
  const SchedulerServices defaults = Builtin(s.probeWrap);
  return Merge(std::move(s), defaults);
}

base::Result<std::vector<Employee>> EmployeesFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return base::Error::New("员工清单不是 JSON 对象", "json");
  std::vector<Employee> out;
  auto it = j.find("employees");
  // A missing or null list counts as no employees, while a list of another type is an error.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Error::New("员工清单的 employees 不是数组", "json");
  auto str = [](const nlohmann::ordered_json& o, const char* key) {
    auto f = o.find(key);
    // A value that is not a string reads as empty, so an entry with the numeric id 7 is dropped
    // below like one without an id.
    return f != o.end() && f->is_string() ? f->get<std::string>() : std::string();
  };
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    Employee emp;
    emp.id = str(e, "id");
    if (emp.id.empty()) continue;
    emp.name = str(e, "name");
    emp.template_id = str(e, "template_id");
    emp.preferred_runtime = str(e, "preferred_runtime");
    if (auto el = e.find("eligible_runtimes"); el != e.end() && el->is_array()) {
      for (const auto& k : *el) {
        // Kinds are kept as sent; trimming and lower-casing are left to CandidateRuntimes.
        if (k.is_string()) emp.eligible_runtimes.push_back(k.get<std::string>());
      }
    }
    out.push_back(std::move(emp));
  }
  return out;
}

base::Result<std::vector<Employee>> FetchEmployees(const platform::CancelToken& ctx, gateway::Client& client) {
  auto url = client.Url("/employees");
  if (!url.ok()) return url.error();
  nlohmann::ordered_json answer;
  if (base::Error e = client.GetWithTransportRetry(ctx, "读取员工清单", *url, &answer)) return e;
  return EmployeesFromJson(answer);
}

// A write grant settles it at once. Without write or read the answer is no, even if exec is
// granted. With read but no write, the channel is needed only if the credential verdict for these
// tiers is CAPABILITY_INCOMPATIBLE.
bool TaskNeedsToolChannel(const vocab::GrantedTiers& tiers, const OsBoundaryFn& boundary) {
  if (vocab::IsGranted(tiers, "write")) return true;
  if (!vocab::IsGranted(tiers, "read")) return false;
  vocab::ScopedPerms scope;
  scope.Device = tiers;
  return CredentialDenyVerdictFor(nullptr, boundary, scope).verdict == "CAPABILITY_INCOMPATIBLE";
}

}  // namespace selection
