// The texts people read about a verdict: one skip, the verdict's reason,
// the line printed when a task is left in the queue, the detail reported
// when no Runtime here can run a claimed task, and why an excluded Runtime
// sits out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "selection/verdict.h"
#include "vocab/runtime_exclusion.h"
#include "vocab/task.h"

namespace selection {

// "MM-DD hh:mm" in the machine's local zone.
std::string LocalStamp(const base::Time& t);
// "hh:mm" in the machine's local zone, whatever zone the time was read in
// (a provider's reset time often comes in UTC).
std::string LocalClock(const base::Time& t);
std::string RecoveryInPlainWords(std::string_view condition);
std::string ExclusionClassInPlainWords(std::string_view klass);

std::string SkipString(const SkipReason& s);
std::string VerdictWhy(const LocalVerdict& v);
std::string SelfHealingShape(const LocalVerdict& v);
std::string BlockedDetail(const LocalVerdict& v);
// Applies only when nothing can run the task and some kinds were kept
// although they cannot land the task's tiers.
std::optional<std::string> PermissionIncompatible(const LocalVerdict& v);

// The line printed when a task is left in the queue, once per task and
// reason in this process; empty when already printed.
std::string DescribeVerdict(const std::string& taskID, const LocalVerdict& v);

std::string ExcludedWhy(std::string_view kind, const vocab::CommandPayload& task);
std::string ToolChannelExclusionFacts(std::string_view kind, const vocab::CommandPayload& task,
                                      const vocab::RuntimeExclusion& row);
// The stage marker of a tool-channel exclusion's text: run, registration,
// runtime, exec_gate_unavailable, or empty.
std::string ToolChannelSwitchStageOf(std::string_view why);

}  // namespace selection
