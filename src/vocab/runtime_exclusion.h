// Rows that keep a Runtime away from a task for a while or until a condition
// is met, and the classifier of their exclusion classes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/timefmt.h"

namespace vocab {

// "exec_denied", "tool_channel_incompatible", "runtime_spawn_failed",
// "quota_exhausted", "rate_limit", "auth_required", "workspace_trust",
// "provider_unavailable", "process_failure", "unknown".
using ExclusionClass = std::string;

struct RuntimeExclusion {
  std::string runtime;
  ExclusionClass klass;  // JSON "class"
  base::Time at;
  std::optional<base::Time> retry_after;
  std::string recovery_condition;
  std::string why;

  // Whether the row still keeps its Runtime away at `now`.
  bool Binding(const base::Time& now) const;
};

ExclusionClass ClassifyExclusion(std::string_view text);

// The tried-Runtimes rule: the trimmed kind equals a trimmed entry, ignoring case.
bool TriedRuntimeIn(const std::vector<std::string>& list, std::string_view kind);

// Whether `kind` is still kept away from a task with these rows; without
// rows, the older tried-Runtimes list decides.
bool RuntimeStillExcluded(const std::vector<RuntimeExclusion>& rows, const std::vector<std::string>& tried,
                          std::string_view kind, const base::Time& now);

base::Json ToJson(const RuntimeExclusion& e);
base::Error FromJson(base::JsonView j, RuntimeExclusion* out);

}  // namespace vocab
