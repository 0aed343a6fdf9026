// The parts of a turn that one wiring file makes and another reads: the
// exec gate and the tool journal of a run, for the live activity.
#pragma once

#include <memory>

#include "enforce/exec_gate.h"
#include "enforce/gate_files.h"
#include "executor/hooks.h"
#include "toolchannel/journal_reader.h"

// A line of the gate's journal as the turn's evidence lists it.
executor::GateEntry TurnGateEntry(const enforce::GateEntry& e);
// The exec gate behind a turn's gate (null for another kind of gate).
std::shared_ptr<enforce::ExecGate> ExecGateOfTurn(executor::TurnGate* g);
// The tool journal behind a turn's tool channel (null when it has none).
toolchannel::ToolJournal* ToolJournalOfTurn(executor::TurnToolChannel* c);
