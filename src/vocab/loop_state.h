// The task's loop ledger: updated by the executor after every round, posted
// to the gateway so that another executor can continue where this one stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/timefmt.h"
#include "vocab/plan_marker.h"

namespace vocab {

// Caps applied to every task. A cap of 0 or less switches its check off,
// except MaxContentRecoveries, where it means no retry is left.
struct LoopBudget {
  int MaxTurns = 52;
  int MaxContentRecoveries = 3;
  int MaxSpinRounds = 3;
  int64_t MaxContextTokens = 120000;
  int MaxResumeTurns = 10;
};
LoopBudget DefaultLoopBudget();

struct LoopState {
  int turns = 0;
  int content_recoveries = 0;
  int spin_rounds = 0;
  std::string last_verdict;
  int file_change_turns = 0;
  bool exec_verified = false;
  int exec_verified_segment = 0;
  int64_t context_tokens = 0;
  int resume_turns = 0;
  int compactions = 0;
  std::optional<TaskPlan> plan;
  // What a round of the task changed that no grant of it covered (the
  // first such finding): once set, no later round ends the task as a
  // success. Written as "grant_breach", left out when empty.
  std::string grant_breach;
  base::Time updated_at;

  bool Progressed(std::string_view verdict, int changed_files, int new_evidence) const;
  void Observe(std::string_view verdict, int changed_files, int new_evidence, const base::Time& now);
  // True when this was the first round with changes.
  bool NoteFileChange(bool changed);
  bool ChangedFilesInEarlierTurn() const { return file_change_turns > 0; }
  bool Spinning(const LoopBudget& b) const;
  bool TurnsExhausted(const LoopBudget& b) const;
  void ObserveContext(int64_t tokens_a, int64_t tokens_b, bool known);
  bool ShouldCompact(const LoopBudget& b) const;
  void Compacted();
  int PlanRevision() const { return plan ? plan->revision : 0; }
  // A plan a turn declared becomes the ledger's with the next revision;
  // one with the ledger's own steps leaves the ledger as it is.
  void AdoptPlan(const TaskPlan& declared);
};

// Forms that accept an absent ledger (nullptr), as the executor holds one
// only once the gateway or the first round gave it.
bool Spinning(const LoopState* s, const LoopBudget& b);
bool TurnsExhausted(const LoopState* s, const LoopBudget& b);
bool RecoveriesExhausted(const LoopState* s, const LoopBudget& b);
bool ShouldCompact(const LoopState* s, const LoopBudget& b);
bool NoteFileChange(LoopState* s, bool changed);
void Observe(LoopState* s, std::string_view verdict, int changed_files, int new_evidence, const base::Time& now);
void ObserveContext(LoopState* s, int64_t tokens_a, int64_t tokens_b, bool known);
void Compacted(LoopState* s);

base::Json ToJson(const LoopState& s);
base::Error FromJson(base::JsonView j, LoopState* out);

}  // namespace vocab
