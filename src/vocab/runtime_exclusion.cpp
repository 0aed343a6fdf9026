/*
 * Answers whether a runtime is currently held back, sorts free-text failure messages into classes,
 * and converts exclusion rows to and from JSON. RuntimeStillExcluded picks the source of the
 * answer: the matching row's Binding, or TriedRuntimeIn when there are no rows at all. Nothing is
 * remembered between calls, and the caller passes in the current time.
 */
#include "vocab/runtime_exclusion.h"

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "vocab/json_fields.h"
#include "vocab/text_util.h"

namespace vocab {

bool RuntimeExclusion::Binding(const base::Time& now) const {
  if (!retry_after && recovery_condition.empty()) return false;
  // A condition without a time binds at whatever `now` is passed. Once retry_after is set, it
  // alone decides, and the row stops binding at exactly that moment.
  if (!retry_after) return true;
  return now.Before(*retry_after);
}

// The order of the checks settles texts that match several: "provider quota" gives quota_exhausted
// because quota is tested before provider. exec_denied counts only at the start, so "x
// exec_denied" ends as unknown.
ExclusionClass ClassifyExclusion(std::string_view raw) {
  std::string t = base::ToLower(text::TrimSpace(raw));
  auto has = [&](std::string_view n) { return text::Contains(t, n); };
  if (t.starts_with("exec_denied")) return "exec_denied";
  if (has("tool_channel_incompatible")) return "tool_channel_incompatible";
  if (has("spawn_failed")) return "runtime_spawn_failed";
  if (t == "runtime_cooldown" || has("quota") || has("额度")) return "quota_exhausted";
  if (has("rate_limit") || has("rate limit") || has("限流")) return "rate_limit";
  if (has("auth") || has("登录") || has("凭据")) return "auth_required";
  if (has("trust") || has("信任")) return "workspace_trust";
  if (has("provider")) return "provider_unavailable";
  if (has("crash") || has("process_failure") || has("挂了")) return "process_failure";
  return "unknown";
}

bool TriedRuntimeIn(const std::vector<std::string>& list, std::string_view kind) {
  std::string_view k = text::TrimSpace(kind);
  if (k.empty()) return false;
  for (const auto& e : list) {
    if (base::EqualFold(text::TrimSpace(e), k)) return true;
  }
  return false;
}

bool RuntimeStillExcluded(const std::vector<RuntimeExclusion>& rows, const std::vector<std::string>& tried,
                          std::string_view kind, const base::Time& now) {
  std::string k = base::ToLower(text::TrimSpace(kind));
  if (rows.empty()) return TriedRuntimeIn(tried, k);
  for (const auto& row : rows) {
    // The first row for this kind gives the answer, even when it has expired; later rows and
    // `tried` are not consulted.
    if (base::EqualFold(row.runtime, k)) return row.Binding(now);
  }
  return false;
}

base::Json ToJson(const RuntimeExclusion& e) {
  base::Json j = base::Json::object();
  j["runtime"] = e.runtime;
  j["class"] = e.klass;
  j["at"] = jf::TimeJson(e.at);
  if (e.retry_after) j["retry_after"] = jf::TimeJson(*e.retry_after);
  if (!e.recovery_condition.empty()) j["recovery_condition"] = e.recovery_condition;
  if (!e.why.empty()) j["why"] = e.why;
  return j;
}

// Fields are read into a local row that is moved out only without an error, so a failed parse
// leaves *out as it was.
base::Error FromJson(base::JsonView j, RuntimeExclusion* out) {
  RuntimeExclusion e;
  jf::Reader r(j, "RuntimeExclusion");
  r.Str("runtime", &e.runtime);
  r.Str("class", &e.klass);
  r.Time("at", &e.at);
  r.OptTime("retry_after", &e.retry_after);
  r.Str("recovery_condition", &e.recovery_condition);
  r.Str("why", &e.why);
  if (r.error()) return r.error();
  *out = std::move(e);
  return {};
}

}  // namespace vocab
