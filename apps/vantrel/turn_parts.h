// The parts of a turn that one wiring file makes and another reads: the
// exec gate and the tool journal of a run, for the live activity.
#pragma once

#include <memory>

#include "enforce/exec_gate.h"
#include "enforce/gate_files.h"
#include "turn/turn_services.h"
#include "toolchannel/journal_reader.h"
#include "toolchannel/kept_services.h"

// The gate, OS boundary plan and environment of the task's running turn.
std::optional<toolchannel::ServiceRun> ServiceRunOfTask(const std::string& task_id);
