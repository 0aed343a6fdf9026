// The activity of the two journals of a run: the tool server's lines and
// the exec guard's decisions as activity events, and the guard's refusals as
// the blocked actions of the task's result. Pure mappings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "changes/activity_event.h"
#include "changes/journal_lines.h"
#include "vocab/task_parts.h"

namespace changes {

std::vector<ActivityEvent> ToolJournalActivity(const std::vector<ToolJournalLine>& lines);
// VERIFY, BUILD or COMMAND for a command line of the tool journal.
std::string_view JournalExecKind(const ToolJournalLine& l);
std::vector<ActivityEvent> ExecGateActivity(const std::vector<GateLine>& lines);
std::vector<vocab::BlockedAction> BlockedActionsFromGate(const std::vector<GateLine>& lines);

// The short target of a command: "systemctl restart → nginx", "node → :8080".
std::string CommandTarget(std::string_view command);

}  // namespace changes
