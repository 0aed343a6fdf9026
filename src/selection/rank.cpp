#include "selection/rank.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "selection/explain.h"
#include "vocab/text_util.h"

namespace selection {
namespace {

using base::Json;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string Printf(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// "+20 " / "-30 " before a reason's text.
std::string Signed(double v) { return Printf("%+.0f", v) + " "; }
std::string Percent(double share) { return Printf("%.0f", share * 100) + "%"; }

constexpr nanoseconds kFutureTolerance = seconds(5);

}  // namespace

const std::vector<std::string>& KnownCapabilityKeys() {
  static const std::vector<std::string> v = {"shell",    "tool_use", "session_resume", "long_context", "multimodal",
                                             "artifact", "web",      "search",         "browser",      "citation",
                                             "pdf",      "docx",     "pptx",           "spreadsheet"};
  return v;
}

const std::vector<std::string>& CapLevels() {
  static const std::vector<std::string> v = {"yes", "no", "unenforceable", "auth-required", "unknown"};
  return v;
}

const std::vector<std::string>& KnownFailureClasses() {
  static const std::vector<std::string> v = {
      "quota_exhausted",   "rate_limit",         "workspace_trust", "auth_required",
      "provider_unavailable", "process_failure", "runtime_spawn_failed", "permission_incompatible",
      "capability_missing", "timeout",           "network_failure", "context_exceeded",
      "tool_unavailable",  "user_rejected",      "runtime_bug",     "state_stale"};
  return v;
}

const std::vector<std::string>& RiskLevels() {
  static const std::vector<std::string> v = {"", "low", "normal", "high"};
  return v;
}

std::string RuntimeCapability::TaskLevel(std::string_view key) const {
  auto it = Task.find(std::string(key));
  if (it == Task.end()) return "unknown";
  const auto& levels = CapLevels();
  if (std::find(levels.begin(), levels.end(), it->second) == levels.end()) return "unknown";
  return it->second;
}

bool RuntimeState::Fresh(const base::Time& now, base::Duration ttl) const {
  if (GeneratedAt.IsZero() || ttl <= nanoseconds(0)) return false;
  const nanoseconds age = now.Sub(GeneratedAt);
  return age >= -kFutureTolerance && age <= ttl;
}

std::string RoundedSeconds(base::Duration d) {
  const long long ns = d.count();
  const long long sec = 1000000000LL;
  long long q = ns / sec, r = ns % sec;
  if (r >= sec / 2) ++q;
  if (r <= -sec / 2) --q;
  return base::FormatDuration(seconds(q));
}

std::string RuntimeState::StaleReason(const base::Time& now, base::Duration ttl) const {
  if (GeneratedAt.IsZero()) return "状态没有 GeneratedAt —— 无法判断新鲜度，按不可用处理";
  if (ttl <= nanoseconds(0)) return "调用方未给 TTL —— 不校验新鲜度这条路已经出过事，按不可用处理";
  const nanoseconds age = now.Sub(GeneratedAt);
  if (age < -kFutureTolerance) {
    return "状态来自未来 " + RoundedSeconds(-age) + "（超出容忍的 " + base::FormatDuration(kFutureTolerance) +
           "）—— 那台机器时间可能设错了";
  }
  if (age <= ttl) return "";
  return "状态已过期：" + RoundedSeconds(age) + " 前生成，保质期 " + base::FormatDuration(ttl);
}

void ExecutionRequirements::AddNeed(const RouteNeed& need) {
  Needs.push_back(need);
  if (!need.Mandatory) return;
  if (!need.Capability.empty()) Capabilities[need.Capability] = true;
  if (!need.Perm.empty()) Permissions[need.Perm] = true;
}

const RoutingCandidate* RoutingDecision::Primary() const {
  for (const auto& c : Candidates) {
    if (c.Role == "primary") return &c;
  }
  return nullptr;
}

std::vector<RoutingCandidate> RoutingDecision::Backups() const {
  std::vector<RoutingCandidate> out;
  for (const auto& c : Candidates) {
    if (c.Role == "backup") out.push_back(c);
  }
  return out;
}

std::string ProfileFor(std::string_view taskType) {
  const std::string t = vocab::text::AsciiLower(vocab::text::TrimSpace(taskType));
  if (t == "dev" || t == "code" || t == "coding" || t == "development") return "coding";
  if (t == "doc" || t == "office" || t == "document") return "office";
  if (t == "ops" || t == "infra" || t == "operations") return "ops";
  if (t == "mobile" || t == "device") return "device";
  if (t == "research") return "research";
  return "default";
}

RankWeights WeightsFor(std::string_view profile) {
  //                Cap Sess Succ Res Off Hlth Quota Err Cool Conc
  if (profile == "coding") return {40, 35, 30, 0, 2, 10, 10, 20, 30, 10};
  if (profile == "device") return {40, 20, 25, 0, 5, 10, 10, 20, 30, 10};
  if (profile == "ops") return {40, 20, 25, 0, 5, 10, 10, 20, 30, 10};
  if (profile == "office") return {40, 15, 20, 5, 35, 10, 10, 20, 30, 10};
  if (profile == "research") return {40, 15, 20, 35, 5, 10, 10, 20, 30, 10};
  return {40, 15, 15, 5, 5, 10, 10, 20, 30, 10};
}

Scored Score(const ExecutionRequirements* /*req*/, const RuntimeCapability& cap, const RuntimeState& state,
             bool holdsSession, bool preferred, std::string_view profile, double successRate, const RankWeights& w,
             const base::Time& now) {
  Scored s;
  auto add = [&s](double v, const std::string& text) {
    if (v == 0) return;
    s.score += v;
    s.reasons.push_back(Signed(v) + text);
  };

  std::string levelName = "coding";
  int level = cap.Coding;
  if (profile == "ops" || profile == "office") {
    levelName = "reasoning";
    level = cap.Reasoning;
  } else if (profile == "research") {
    levelName = "research";
    level = cap.Research;
  }
  add(w.Capability * level / 100.0, "能力契合（" + levelName + "=" + std::to_string(level) + "）");
  if (holdsSession) add(w.Session, "上一趟的会话就在它这儿（换家等于丢上下文）");
  if (preferred) add(1000, "用户/配置点名的就是它（员工的 preferred，或本机默认那家）");
  if (successRate < 0) {
    s.reasons.push_back("+0 同类任务上还没有历史（不给分也不扣分）");
  } else {
    add((successRate - 0.5) * w.SuccessRate, "同类任务成功率 " + Percent(successRate));
  }
  if (w.Research > 0) {
    int n = 0;
    for (const char* k : {"web", "search", "browser", "citation"}) n += cap.TaskLevel(k) == "yes";
    add(n * w.Research * 0.25, "研究能力 " + std::to_string(n) + "/4 已验证");
  }
  if (w.Office > 0) {
    int n = 0;
    for (const char* k : {"artifact", "pdf", "docx", "pptx", "spreadsheet"}) n += cap.TaskLevel(k) == "yes";
    add(n * w.Office / 5, "办公能力 " + std::to_string(n) + "/5 已验证");
  }
  if (state.Health == "ready") add(w.Health, "健康探测答得出来");
  if (state.QuotaHeadroom >= 0) add(w.Quota * state.QuotaHeadroom, "额度余量 " + Percent(state.QuotaHeadroom));
  if (state.ErrorRate > 0) add(-w.ErrorRate * state.ErrorRate, "近期错误率 " + Percent(state.ErrorRate));
  if (state.CooldownUntil && now.Before(*state.CooldownUntil)) {
    add(-w.Cooldown, "还在冷却里（到 " + LocalClock(*state.CooldownUntil) + "）");
  }
  if (state.Concurrency > 0 && state.MaxConcurrency > 0 && state.Concurrency >= state.MaxConcurrency) {
    add(-w.Concurrency,
        "并发已满（" + std::to_string(state.Concurrency) + "/" + std::to_string(state.MaxConcurrency) + "）");
  }
  return s;
}

double Round2(double x) { return std::trunc(x * 100 + 0.5) / 100; }

RoutingDecision Rank(const ExecutionRequirements* req, const std::vector<Candidate>& candidates,
                     const std::vector<RouteSkip>& skips, base::Time now, int maxBackups, base::Duration ttl) {
  if (now.IsZero()) now = base::Time::NowUTC();
  if (ttl <= nanoseconds(0)) ttl = seconds(90);
  if (maxBackups <= 0) maxBackups = 2;
  const std::string profile = req ? ProfileFor(req->TaskType) : "default";
  const RankWeights w = WeightsFor(profile);

  RoutingDecision d;
  if (req) {
    d.TaskID = req->TaskID;
    d.ExecutionID = req->ExecutionID;
  }
  d.DecidedAt = now;
  d.Policy = std::string(kRankPolicy);
  d.Requirements = req;
  d.Skipped = skips;

  struct Kept {
    std::string id, device;
    Scored s;
  };
  std::vector<Kept> kept;
  for (const auto& c : candidates) {
    if (!c.Capability || !c.State) continue;
    if (c.State->Fresh(now, ttl)) {
      kept.push_back({c.Capability->RuntimeID, c.State->DeviceID,
                      Score(req, *c.Capability, *c.State, c.HoldsSession, c.Preferred, profile, c.SuccessRate, w, now)});
    } else {
      RouteSkip sk;
      sk.RuntimeID = c.Capability->RuntimeID;
      sk.Stage = "eligibility";
      sk.FailureClass = "state_stale";
      sk.Detail = c.State->DeviceID + "：" + c.State->StaleReason(now, ttl);
      d.Skipped.push_back(std::move(sk));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.s.score != b.s.score) return a.s.score > b.s.score;
    if (a.id != b.id) return a.id < b.id;
    return a.device < b.device;
  });
  for (size_t i = 0; i < kept.size() && i <= static_cast<size_t>(maxBackups); ++i) {
    RoutingCandidate rc;
    rc.RuntimeID = kept[i].id;
    rc.DeviceID = kept[i].device;
    rc.Role = i == 0 ? "primary" : "backup";
    rc.Score = Round2(kept[i].s.score);
    rc.Reasons = std::move(kept[i].s.reasons);
    d.Candidates.push_back(std::move(rc));
  }
  if (d.Candidates.empty() && d.Skipped.empty()) {
    RouteSkip sk;
    sk.RuntimeID = "-";
    sk.Stage = "eligibility";
    sk.FailureClass = "capability_missing";
    sk.Detail = "一家候选都没有进到排序这一步（上游漏斗没有交出任何理由）";
    d.Skipped.push_back(std::move(sk));
  }
  return d;
}

// ---------------------------------------------------------------- JSON

namespace {

Json MapJson(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}
Json BoolMapJson(const std::map<std::string, bool>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}
Json Strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

Json ToJson(const PlatformCapability& p) {
  Json o = Json::object();
  if (!p.Operational.empty()) o["operational"] = MapJson(p.Operational);
  if (!p.Task.empty()) o["task"] = MapJson(p.Task);
  if (!p.PermissionEnforcement.empty()) o["permission_enforcement"] = MapJson(p.PermissionEnforcement);
  o["why"] = p.Why;
  return o;
}

Json ToJson(const RuntimeCapability& c) {
  Json o = Json::object();
  o["runtime_id"] = c.RuntimeID;
  o["provider"] = c.Provider;
  if (!c.ModelFamily.empty()) o["model_family"] = c.ModelFamily;
  o["platforms"] = Strings(c.Platforms);
  if (!c.Architectures.empty()) o["architectures"] = Strings(c.Architectures);
  o["coding"] = c.Coding;
  o["reasoning"] = c.Reasoning;
  o["research"] = c.Research;
  if (!c.Operational.empty()) o["operational"] = MapJson(c.Operational);
  if (!c.Task.empty()) o["task"] = MapJson(c.Task);
  if (!c.PermissionEnforcement.empty()) o["permission_enforcement"] = MapJson(c.PermissionEnforcement);
  if (!c.PlatformOverrides.empty()) {
    Json po = Json::object();
    for (const auto& [k, v] : c.PlatformOverrides) po[k] = ToJson(v);
    o["platform_overrides"] = po;
  }
  if (c.ContextWindow != 0) o["context_window"] = c.ContextWindow;
  if (!c.Why.empty()) o["why"] = MapJson(c.Why);
  return o;
}

Json ToJson(const RuntimeState& s) {
  Json o = Json::object();
  o["runtime_id"] = s.RuntimeID;
  o["device_id"] = s.DeviceID;
  if (!s.WorkspaceUUID.empty()) o["workspace_uuid"] = s.WorkspaceUUID;
  o["status"] = s.Status;
  o["installed"] = s.Installed;
  o["enabled"] = s.Enabled;
  o["authenticated"] = s.Authenticated;
  if (!s.Version.empty()) o["version"] = s.Version;
  if (!s.ExecutablePath.empty()) o["executable_path"] = s.ExecutablePath;
  if (!s.Health.empty()) o["health"] = s.Health;
  if (s.LatencyP50.count() != 0) o["latency_p50"] = static_cast<long long>(s.LatencyP50.count());
  if (s.ErrorRate != 0) o["error_rate"] = s.ErrorRate;
  o["quota_headroom"] = s.QuotaHeadroom;
  if (s.CooldownUntil) o["cooldown_until"] = base::FormatRFC3339Nano(*s.CooldownUntil);
  o["circuit_state"] = s.CircuitState;
  o["concurrency"] = s.Concurrency;
  o["max_concurrency"] = s.MaxConcurrency;
  o["generated_at"] = base::FormatRFC3339Nano(s.GeneratedAt);
  return o;
}

Json ToJson(const RouteNeed& n) {
  Json o = Json::object();
  if (!n.Capability.empty()) o["capability"] = n.Capability;
  if (!n.Perm.empty()) o["perm"] = n.Perm;
  o["mandatory"] = n.Mandatory;
  o["source"] = n.Source;
  if (!n.Origin.empty()) o["origin"] = n.Origin;
  o["why"] = n.Why;
  return o;
}

Json ToJson(const ExecutionRequirements& r) {
  Json o = Json::object();
  if (!r.TaskID.empty()) o["task_id"] = r.TaskID;
  if (!r.ExecutionID.empty()) o["execution_id"] = r.ExecutionID;
  if (!r.TaskType.empty()) o["task_type"] = r.TaskType;
  if (!r.Platform.empty()) o["platform"] = r.Platform;
  if (!r.OS.empty()) o["os"] = r.OS;
  if (!r.Arch.empty()) o["arch"] = r.Arch;
  if (!r.Permissions.empty()) o["permissions"] = BoolMapJson(r.Permissions);
  if (!r.Capabilities.empty()) o["capabilities"] = BoolMapJson(r.Capabilities);
  if (!r.Needs.empty()) {
    Json a = Json::array();
    for (const auto& n : r.Needs) a.push_back(ToJson(n));
    o["needs"] = a;
  }
  if (!r.Language.empty()) o["language"] = r.Language;
  if (!r.Framework.empty()) o["framework"] = r.Framework;
  o["workspace_trust"] = r.WorkspaceTrust;
  if (!r.RiskLevel.empty()) o["risk_level"] = r.RiskLevel;
  if (r.EstimatedContext != 0) o["estimated_context"] = r.EstimatedContext;
  if (r.EstimatedDuration.count() != 0) o["estimated_duration"] = static_cast<long long>(r.EstimatedDuration.count());
  o["created_at"] = base::FormatRFC3339Nano(r.CreatedAt);
  return o;
}

Json ToJson(const RouteSkip& s) {
  Json o = Json::object();
  o["runtime_id"] = s.RuntimeID;
  o["stage"] = s.Stage;
  o["failure_class"] = s.FailureClass;
  o["detail"] = s.Detail;
  if (s.RetryAfter) o["retry_after"] = base::FormatRFC3339Nano(*s.RetryAfter);
  if (!s.RecoveryCondition.empty()) o["recovery_condition"] = s.RecoveryCondition;
  return o;
}

Json ToJson(const RoutingCandidate& c) {
  Json o = Json::object();
  o["runtime_id"] = c.RuntimeID;
  if (!c.DeviceID.empty()) o["device_id"] = c.DeviceID;
  o["role"] = c.Role;
  o["score"] = c.Score;
  if (!c.Reasons.empty()) o["reasons"] = Strings(c.Reasons);
  return o;
}

base::Result<RuntimeState> RuntimeStateFromJson(const Json& j) {
  if (!j.is_object()) return base::Error::New("运行态记录不是 JSON 对象", "json");
  RuntimeState s;
  base::Error err;
  auto str = [&](const char* key, std::string& out) {
    if (err || !j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_string()) {
      err = base::Error::New(std::string("运行态记录的 ") + key + " 不是文本", "json");
      return;
    }
    out = j[key].get<std::string>();
  };
  auto boolean = [&](const char* key, bool& out) {
    if (err || !j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_boolean()) {
      err = base::Error::New(std::string("运行态记录的 ") + key + " 不是布尔值", "json");
      return;
    }
    out = j[key].get<bool>();
  };
  auto number = [&](const char* key, auto& out) {
    if (err || !j.contains(key) || j[key].is_null()) return;
    if (!j[key].is_number()) {
      err = base::Error::New(std::string("运行态记录的 ") + key + " 不是数字", "json");
      return;
    }
    out = j[key].get<std::remove_reference_t<decltype(out)>>();
  };
  auto time = [&](const char* key, base::Time& out, bool& present) {
    present = false;
    std::string text;
    str(key, text);
    if (err || text.empty()) return;
    auto t = base::ParseRFC3339(text);
    if (!t.ok()) {
      err = base::Error::New(std::string("运行态记录的 ") + key + " 不是 RFC 3339 时间：" + t.error().message(), "json");
      return;
    }
    out = *t;
    present = true;
  };
  str("runtime_id", s.RuntimeID);
  str("device_id", s.DeviceID);
  str("workspace_uuid", s.WorkspaceUUID);
  str("status", s.Status);
  boolean("installed", s.Installed);
  boolean("enabled", s.Enabled);
  boolean("authenticated", s.Authenticated);
  str("version", s.Version);
  str("executable_path", s.ExecutablePath);
  str("health", s.Health);
  long long latency = 0;
  number("latency_p50", latency);
  s.LatencyP50 = nanoseconds(latency);
  number("error_rate", s.ErrorRate);
  number("quota_headroom", s.QuotaHeadroom);
  base::Time until;
  bool hasUntil = false;
  time("cooldown_until", until, hasUntil);
  if (hasUntil) s.CooldownUntil = until;
  str("circuit_state", s.CircuitState);
  number("concurrency", s.Concurrency);
  number("max_concurrency", s.MaxConcurrency);
  bool hasGen = false;
  time("generated_at", s.GeneratedAt, hasGen);
  if (err) return err;
  return s;
}

}  // namespace selection
