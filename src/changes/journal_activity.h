// The activity of the two journals of a run: the tool server's lines and
// the exec guard's decisions as activity events, and the guard's refusals as
// the blocked actions of the task's result. Pure mappings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "changes/activity_event.h"
#include "enforce/gate_files.h"
#include "toolchannel/journal.h"
#include "vocab/task_parts.h"

namespace changes {

std::vector<ActivityEvent> ToolJournalActivity(const std::vector<toolchannel::ToolJournalEntry>& lines);
// The event of one line of the tool journal.
ActivityEvent ToolJournalEvent(const toolchannel::ToolJournalEntry& l);
// VERIFY, BUILD or COMMAND for a command line of the tool journal.
std::string_view JournalExecKind(const toolchannel::ToolJournalEntry& l);
std::vector<ActivityEvent> ExecGateActivity(const std::vector<enforce::GateEntry>& lines);
std::vector<vocab::BlockedAction> BlockedActionsFromGate(const std::vector<enforce::GateEntry>& lines);

}  // namespace changes
