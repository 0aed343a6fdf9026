/*
 * Brings the tools that employees bound to this device lack onto the machine, and tells the
 * gateway what was done. Each pass of Tick reads the employee list and then either reports the
 * machine's evidence and stops, or goes on to probe, plan, check the granted tiers and install. An
 * installing pass posts a "fixing" record first, and a "done" record with the outcomes last. The
 * plan key, made from the tools and the granted tiers, ties these together: it is remembered in
 * memory and on the gateway, so a finished plan is not repeated until its tools or grants change.
 */
#include "envcmd/auto_prep.h"

#include <algorithm>
#include <map>
#include <ostream>

#include "base/timefmt.h"
#include "base/unicode.h"
#include "vocab/text_util.h"
#include "envcmd/env_cmd.h"
#include "gateway/tasks.h"
#include "gateway/workspace_ops.h"
#include "platform/os.h"
#include "provision/bootstrap.h"
#include "provision/granted_gate.h"
#include "provision/probe.h"
#include "provision/registry.h"
#include "workforce/manifest.h"
#include "workforce/provision_plan.h"

namespace envcmd {
namespace {

using base::Json;
constexpr char kPrepWhy[] = "Hire 之后执行体自动补齐：只补已注册员工 + Required + 用户级可装的那几条";

std::string PrepNow() { return base::FormatRFC3339(base::Time::NowUTC()); }

// {"go", "git"} becomes "[go git]", and an empty list becomes "[]".
std::string Bracketed(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// The employee rows whose device is this one.
base::Result<std::vector<Json>> EmployeesOfDevice(const platform::CancelToken& ctx, gateway::Client& c,
                                                  const std::string& device) {
  auto url = c.Url("/employees");
  if (!url.ok()) return url.error();
  Json answer;
  if (auto e = c.GetWithTransportRetry(ctx, "读取员工清单", *url, &answer)) return e;
  std::vector<Json> rows;
  // An answer of an unexpected shape counts as an empty list and not as an error, so Tick ends
  // such a pass without printing anything.
  if (!answer.is_object() || !answer.contains("employees") || !answer["employees"].is_array()) return rows;
  for (const auto& row : answer["employees"]) {
    if (row.is_object() && base::EqualFold(row.value("device_id", ""), device)) rows.push_back(row);
  }
  return rows;
}

// The pointer leads into the row itself and is valid only while that row lives unchanged. Null
// covers both a missing readiness and one that is not an object.
const Json* Readiness(const Json& row) {
  auto it = row.find("readiness");
  return it != row.end() && it->is_object() ? &*it : nullptr;
}

// The first reason whose check is "environment_ready" decides; later ones are not looked at.
// Without such a reason the environment counts as known.
bool EnvironmentUnknown(const Json& row) {
  const Json* r = Readiness(row);
  if (!r || !r->contains("reasons") || !(*r)["reasons"].is_array()) return false;
  for (const auto& reason : (*r)["reasons"]) {
    if (reason.is_object() && reason.value("check", "") == "environment_ready") return reason.value("unknown", false);
  }
  return false;
}

// An employee in state "FIXING" is not lacking, even when missing_required still names tools, so a
// repair already under way does not set off another.
bool Lacking(const Json& row) {
  const Json* r = Readiness(row);
  if (!r || r->value("state", "") == "FIXING") return false;
  auto it = r->find("missing_required");
  return it != r->end() && it->is_array() && !it->empty();
}

// The machine is probed afresh for each report, so the evidence sent after an install reflects
// that install.
base::Error ReportEnvNow(const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg,
                         const AutoPrepServices& s) {
  return gateway::ReportEnv(c, ctx, EnvEvidenceReport(cfg.device, s.platform, s.probeAll()));
}

// There are three outcomes to tell apart: an error when the read failed, a null Json when the
// gateway holds no record, and the record itself. Callers must test is_object() before reading
// fields.
base::Result<Json> ProvisionRecord(const platform::CancelToken& ctx, gateway::Client& c, const std::string& device) {
  auto url = c.Url("/env/provision?device=" + gateway::QueryEscape(device));
  if (!url.ok()) return url.error();
  Json answer;
  if (auto e = c.GetWithTransportRetry(ctx, "读取环境预置记录", *url, &answer)) return e;
  if (!answer.is_object() || !answer.contains("record") || !answer["record"].is_object()) return Json();
  return answer["record"];
}

base::Error PutProvision(const platform::CancelToken& ctx, gateway::Client& c, const Json& record) {
  auto url = c.Url("/env/provision");
  if (!url.ok()) return url.error();
  // One post, never sent again: a record the gateway took twice would
  // count the run twice.
  gateway::Ctx rc{ctx, std::nullopt, gateway::Resend::kNever};
  return c.Do(rc, "POST", *url, &record, nullptr);
}

std::vector<std::string> TierList(const std::vector<std::string>& tiers) { return tiers; }

}  // namespace

std::string Humanize(std::string_view text) {
  static const std::pair<const char*, const char*> kLabels[] = {
      {"ENV_BOOTSTRAPPABLE_USERSPACE", "可用户级安装"},   {"ENV_REQUIRES_SYSTEM_CHANGE", "需要系统级改动"},
      {"ENV_AVAILABLE_MANAGED_RUNTIME", "自管环境里已有"}, {"ENV_AVAILABLE_CONTAINER", "容器里已有"},
      {"ENV_AVAILABLE_REMOTE", "远端已有"},               {"BLOCKED_ENVIRONMENT", "这台机器上装不了"},
      {"ENV_READY", "已就绪"},
  };
  std::string s(text);
  for (const auto& [word, label] : kLabels) {
    // The search goes on behind the inserted label, counted in bytes, so a label is never scanned
    // again and the loop ends. "装到 ENV_READY" becomes "装到 已就绪".
    for (std::size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + std::string_view(label).size())) {
      s.replace(at, std::string_view(word).size(), label);
    }
  }
  return std::string(vocab::text::TrimSpace(s));
}

// The order of the checks matters, because a result can carry several marks at once. An unverified
// install may also have Err set, and testing Err first would report it as a failed install or a
// missing permission.
Json OutcomeFor(const std::string& tool, bool found, const provision::BootstrapResult& r,
                const vocab::GrantedTiers& granted) {
  auto make = [&tool](const char* result, const char* owner, std::string detail, std::string next) {
    Json o = Json::object();
    o["tool"] = tool;
    o["result"] = result;
    o["detail"] = std::move(detail);
    o["next"] = std::move(next);
    o["owner"] = owner;
    return o;
  };
  // Without a match the caller passes a default result, so r must not be read in this branch.
  if (!found) {
    return make("failed", "marrowbay", "计划里要装它，但动手那一刻探测结果变了，这一轮没处理到", "执行体下一轮会重新探测再决定");
  }
  if (r.Success) {
    return make("installed", "nobody", "已经自动装好（" + Humanize(r.Why) + "）", "不用做任何事");
  }
  if (r.Unverified) {
    return make("failed", "marrowbay", "安装命令跑完了，但重新探测还是找不到它",
                "把这台机器上的执行体重启一次再看；还不行就把执行体日志发给我们");
  }
  if (r.SkippedSystem) {
    return make("needs_user", "user", "这个平台上没有无人值守的安装路径：" + Humanize(r.Why),
                "你在这台机器上自己装一次 " + tool + "，装完执行体会自动重新探测");
  }
  if (r.Err) {
    // A missing tier outranks the error text: if the tool needs a tier the device lacks, the
    // outcome asks for that permission whatever Err says. The message itself is shown only when
    // all needed tiers are granted.
    auto missing = provision::MissingInstallTiersForTool(tool, granted);
    if (!missing.empty()) {
      Json o = make("needs_permission", "user", "MarrowBay 能自动装，但这台设备还没批 " + provision::TierNames(missing),
                    "在手机或管理台的「权限」页批这几档，执行体会自己装上，不用你跑命令");
      o["missing_perms"] = TierList(missing);
      return o;
    }
    return make("failed", "user", "自动安装失败：" + Humanize(r.Err.message()), "按上面的原因处理后，执行体会自动重新探测");
  }
  // Reached when no flag and no error is set. Humanize trims, so a Why of nothing but spaces also
  // falls back to the fixed text.
  std::string why = Humanize(r.Why);
  return make("unfixable", "user", why.empty() ? "没有自动安装路径" : why,
              "手动装一次 " + tool + "，装完执行体会自动重新探测");
}

void AutoPrep::Tick(const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg, std::ostream& out) {
  if (ctx.Cancelled()) return;
  const auto now = s_.now();
  // ran_ marks the first pass, since a default lastRun_ need not lie ten seconds back on a steady
  // clock. The time is stored before any work, so a pass that fails also waits, and one that comes
  // exactly ten seconds later runs.
  if (ran_ && now - lastRun_ < std::chrono::seconds(10)) return;
  ran_ = true;
  lastRun_ = now;

  auto rows = EmployeesOfDevice(ctx, c, cfg.device);
  if (!rows.ok()) {
    out << "  ⚠️ 自动准备：读不到员工名单（" << rows.error().message() << "）—— 这一轮不动\n";
    return;
  }
  if (rows->empty()) return;
  // envReported_ turns true only after a successful report, so a failed one is tried again on the
  // next pass. A row whose environment is unknown makes a report due even after that.
  bool due = !envReported_;
  for (const auto& row : *rows) due = due || EnvironmentUnknown(row);
  if (due) {
    if (auto e = ReportEnvNow(ctx, c, cfg, s_)) {
      out << "  ⚠️ 自动准备：环境证据上报失败（" << e.message() << "）\n";
    } else {
      envReported_ = true;
      out << "  ◦ 自动准备：已探测本机环境并上报（员工卡上的「不知道」会变成真值）\n";
    }
    // The pass ends here even when the report succeeded: the rows in hand were read before it, and
    // what the employees lack is judged on a newly read list.
    return;
  }
  std::vector<std::string> lacking;
  for (const auto& row : *rows) {
    if (Lacking(row)) lacking.push_back(row.value("name", ""));
  }
  if (lacking.empty()) return;

  // The plan covers all employees of the device, not only the lacking ones; the list of lacking
  // names decides whether to go on and fills the message below.
  std::vector<workforce::RegisteredEmployee> employees;
  for (const auto& row : *rows) {
    workforce::RegisteredEmployee e;
    if (row.contains("template") && row["template"].is_object()) e.TemplateID = row["template"].value("id", "");
    e.DisplayName = row.value("name", "");
    e.WorkspaceUUID = cfg.ws;
    e.Enabled = true;
    employees.push_back(std::move(e));
  }
  // Several employees may need the same tool; the map keeps it to one probe per pass.
  std::map<std::string, provision::EnvStatus> statuses;
  auto probeOnce = [&](const std::string& tool) {
    if (!statuses.count(tool)) statuses[tool] = s_.probe(tool);
  };
  for (const auto& e : employees) {
    if (auto m = workforce::EmployeeManifestByTemplate(e.TemplateID)) {
      for (const auto& need : m->RequiredEnvironment) probeOnce(need.Tool);
    }
  }
  // The base toolchains are probed whatever the templates say, so a plan can name tools even when
  // no employee's template has a manifest.
  for (const auto& t : provision::BaseToolchains()) probeOnce(t);
  workforce::ProvisionPlan plan = workforce::BuildProvisionPlan(cfg.ws, employees, true, statuses);

  std::vector<std::string> tools = plan.AutoFixTools();
  for (const auto* list : {&plan.NeedsUser, &plan.Blocked}) {
    for (const auto& it : *list) tools.push_back(it.Tool);
  }
  // Sorted after the three groups are joined, so the record and the key do not depend on which
  // group a tool came from.
  std::sort(tools.begin(), tools.end());
  // The gateway says something is missing but the plan finds nothing to do, so its evidence is out
  // of date and a new report is sent.
  if (tools.empty()) {
    if (!ReportEnvNow(ctx, c, cfg, s_)) out << "  ◦ 自动准备：本机探测已齐，重新上报了环境证据\n";
    return;
  }
  gateway::PermsResult perms = gateway::PermissionsFor(c, ctx);
  if (perms.error) {
    out << "  ⚠️ 自动准备：取权限失败，本轮不装（不装 > 装错）: " << perms.error.message() << "\n";
    return;
  }
  vocab::GrantedTiers granted(perms.perms.effective.begin(), perms.perms.effective.end());
  // With go needed and neither tier granted the key is "go|exec=0,web=0". Granting a tier changes
  // the key, which is what lets the same tools be tried again.
  const std::string key = workforce::ProvisionPlanKey(tools, perms.perms.effective);
  if (completedKeys_.count(key)) return;
  // The set in memory is empty after a restart, so the gateway's record is asked too. A record
  // still at "fixing" does not count, so an interrupted run is done over; a failed read does not
  // stop the pass either.
  if (auto rec = ProvisionRecord(ctx, c, cfg.device); rec.ok() && rec->is_object() &&
                                                      rec->value("phase", "") == "done" &&
                                                      rec->value("plan_key", "") == key) {
    completedKeys_.insert(key);
    return;
  }
  std::string names;
  for (const auto& n : lacking) names += (names.empty() ? "" : "、") + n;
  out << "  🔧 自动准备：" << names << " 缺环境 " << Bracketed(tools) << "，开始补齐（不用你做任何事）\n" << std::flush;
  Json record = Json::object();
  record["device_id"] = cfg.device;
  record["workspace_uuid"] = cfg.ws;
  record["phase"] = "fixing";
  record["plan_key"] = key;
  record["started_at"] = PrepNow();
  record["tools"] = tools;
  record["why"] = kPrepWhy;
  // This record must be accepted before anything is installed. On failure the key is not
  // remembered, so a later pass starts again from the top.
  if (auto e = PutProvision(ctx, c, record)) {
    out << "  ⚠️ 自动准备：写不进「正在补」记录（" << e.message() << "）—— 不装，下一轮再试\n";
    return;
  }
  provision::InstallGate gate = provision::GrantedInstallGate(granted);
  Json items = Json::array();
  auto results = s_.bootstrapAll(plan.Requirements(), gate);
  // Outcomes follow the plan and not the results, so a planned tool that got no result still
  // yields an item, with found set to false.
  for (const auto& it : plan.AutoFix) {
    const provision::BootstrapResult* found = nullptr;
    for (const auto& r : results) {
      if (r.Name == it.Tool) found = &r;
    }
    items.push_back(OutcomeFor(it.Tool, found != nullptr, found ? *found : provision::BootstrapResult{}, granted));
  }
  // These tools still go through the gated bootstrap one at a time, and its result supplies the
  // reason shown to the user. Blocked ones are reported without an attempt.
  for (const auto& it : plan.NeedsUser) items.push_back(OutcomeFor(it.Tool, true, s_.bootstrap(it.Tool, gate), granted));
  for (const auto& it : plan.Blocked) {
    Json o = Json::object();
    o["tool"] = it.Tool;
    o["result"] = "unfixable";
    o["detail"] = Humanize(it.Why);
    o["next"] = "这一条没有自动安装路径 —— 按上面的说明手动处理，装完执行体会自动重新探测";
    o["owner"] = "user";
    items.push_back(std::move(o));
  }
  if (auto e = ReportEnvNow(ctx, c, cfg, s_)) out << "  ⚠️ 自动准备：装完后的环境证据上报失败（" << e.message() << "）\n";
  Json done = Json::object();
  for (const char* k : {"device_id", "workspace_uuid"}) done[k] = record[k];
  done["phase"] = "done";
  done["plan_key"] = key;
  done["started_at"] = record["started_at"];
  done["finished_at"] = PrepNow();
  done["tools"] = tools;
  if (!items.empty()) done["items"] = items;
  done["why"] = kPrepWhy;
  // The record of the finished run is written even while the loop stops.
  platform::CancelToken detached;
  if (auto e = PutProvision(detached, c, done)) {
    out << "  ⚠️ 自动准备：写不进「补完了」记录（" << e.message() << "）\n";
    return;
  }
  // Remembered only once the "done" record is accepted; after a failed post the next pass may work
  // through the same plan again.
  completedKeys_.insert(key);
  for (const auto& o : items) {
    out << "    " << (o["result"] == "installed" ? "✓" : "⏸") << " " << o.value("tool", "") << "："
        << o.value("detail", "") << "\n";
  }
}

AutoPrepServices DefaultAutoPrepServices(const provision::InstallEnv& install) {
  AutoPrepServices s;
  s.probeAll = [] { return provision::ProbeAll(); };
  s.probe = [](std::string_view t) { return provision::ProbeEnv(t); };
  // The lambda captures install by value, because the returned services outlive the reference
  // passed in.
  s.bootstrapAll = [install](const std::vector<provision::EnvironmentRequirement>& reqs,
                             const provision::InstallGate& g) { return provision::BootstrapAll(reqs, g, install); };
  s.bootstrap = [install](std::string_view name, const provision::InstallGate& g) {
    return provision::Bootstrap(name, g, install);
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.platform = std::string(platform::HostOsWord());
  return s;
}

}  // namespace envcmd
