/*
 * Keeps the running counters of an agent loop and answers from them whether it is spinning, out of
 * turns or due for compaction. Observe and ObserveContext feed the counters, the predicates
 * compare them with the limits in a LoopBudget, and Compacted clears the context figures. The free
 * functions accept a null state, on which updates do nothing. ToJson and FromJson carry the state
 * between runs.
 */
#include "vocab/loop_state.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "vocab/json_fields.h"

namespace vocab {
namespace {

// Counters come from the gateway and may already sit at the top of their
// range; they stop there instead of wrapping.
void Inc(int& v) {
  if (v < std::numeric_limits<int>::max()) ++v;
}

// Overflow needs both operands to have the same sign, so the sign of b alone tells which end of
// the range to return.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

LoopBudget DefaultLoopBudget() { return LoopBudget{}; }

// Only the immediately preceding verdict is compared, so one that alternates between two values
// counts as progress each time.
bool LoopState::Progressed(std::string_view verdict, int changed_files, int new_evidence) const {
  return changed_files > 0 || new_evidence > 0 || verdict != last_verdict;
}

void LoopState::Observe(std::string_view verdict, int changed_files, int new_evidence, const base::Time& now) {
  // Must be computed before last_verdict is overwritten below, or the verdict would always match
  // itself.
  bool progressed = Progressed(verdict, changed_files, new_evidence);
  Inc(turns);
  if (progressed) {
    spin_rounds = 0;
  } else {
    Inc(spin_rounds);
  }
  if (changed_files > 0) Inc(file_change_turns);
  last_verdict = std::string(verdict);
  updated_at = now;
}

// True only for the first change ever counted; an Observe that saw changed files raises the same
// counter, so it also uses up that first time.
bool LoopState::NoteFileChange(bool changed) {
  if (!changed) return false;
  bool first = file_change_turns == 0;
  Inc(file_change_turns);
  return first;
}

void LoopState::AdoptPlan(const TaskPlan& declared) {
  // Declaring the same steps again keeps the stored plan and its revision.
  if (plan && plan->SameSteps(declared)) return;
  TaskPlan p = declared;
  // The revision carried by the declared plan is ignored; numbering continues from the state's
  // own.
  p.revision = PlanRevision() + 1;
  plan = std::move(p);
}

// With MaxSpinRounds 3, a new verdict sets spin_rounds to 0 and three repeats without changes or
// evidence make this true. A limit of 0 or less turns the check off.
bool LoopState::Spinning(const LoopBudget& b) const { return b.MaxSpinRounds > 0 && spin_rounds >= b.MaxSpinRounds; }

bool LoopState::TurnsExhausted(const LoopBudget& b) const { return b.MaxTurns > 0 && turns >= b.MaxTurns; }

void LoopState::ObserveContext(int64_t tokens_a, int64_t tokens_b, bool known) {
  Inc(resume_turns);
  // The sum replaces the previous figure; when the counts are unknown the old one stays, though
  // the resume still counts.
  if (known) context_tokens = SatAdd(tokens_a, tokens_b);
}

bool LoopState::ShouldCompact(const LoopBudget& b) const {
  return (b.MaxContextTokens > 0 && context_tokens >= b.MaxContextTokens) ||
         (b.MaxResumeTurns > 0 && resume_turns >= b.MaxResumeTurns);
}

// Both figures must drop, since either one at its limit keeps ShouldCompact true.
void LoopState::Compacted() {
  context_tokens = 0;
  resume_turns = 0;
  Inc(compactions);
}

bool Spinning(const LoopState* s, const LoopBudget& b) { return s && s->Spinning(b); }
bool TurnsExhausted(const LoopState* s, const LoopBudget& b) { return s && s->TurnsExhausted(b); }
bool RecoveriesExhausted(const LoopState* s, const LoopBudget& b) {
  // Unlike the other limits, 0 or less here means no recovery is allowed, even with a null state.
  return b.MaxContentRecoveries <= 0 || (s && s->content_recoveries >= b.MaxContentRecoveries);
}
bool ShouldCompact(const LoopState* s, const LoopBudget& b) { return s && s->ShouldCompact(b); }
bool NoteFileChange(LoopState* s, bool changed) { return s && s->NoteFileChange(changed); }
void Observe(LoopState* s, std::string_view verdict, int changed_files, int new_evidence, const base::Time& now) {
  if (s) s->Observe(verdict, changed_files, new_evidence, now);
}
void ObserveContext(LoopState* s, int64_t tokens_a, int64_t tokens_b, bool known) {
  if (s) s->ObserveContext(tokens_a, tokens_b, known);
}
void Compacted(LoopState* s) {
  if (s) s->Compacted();
}

base::Json ToJson(const LoopState& s) {
  base::Json j = base::Json::object();
  if (s.turns) j["turns"] = s.turns;
  if (s.content_recoveries) j["content_recoveries"] = s.content_recoveries;
  if (s.spin_rounds) j["spin_rounds"] = s.spin_rounds;
  if (!s.last_verdict.empty()) j["last_verdict"] = s.last_verdict;
  if (s.file_change_turns) j["file_change_turns"] = s.file_change_turns;
  if (s.exec_verified) j["exec_verified"] = true;
  if (s.exec_verified_segment) j["exec_verified_segment"] = s.exec_verified_segment;
  if (s.context_tokens) j["context_tokens"] = s.context_tokens;
  if (s.resume_turns) j["resume_turns"] = s.resume_turns;
  if (s.compactions) j["compactions"] = s.compactions;
  if (s.plan) j["plan"] = ToJson(*s.plan);
  if (!s.grant_breach.empty()) j["grant_breach"] = s.grant_breach;
  j["updated_at"] = jf::TimeJson(s.updated_at);
  return j;
}

base::Error FromJson(base::JsonView j, LoopState* out) {
  LoopState s;
  jf::Reader r(j, "LoopState");
  r.Int("turns", &s.turns);
  r.Int("content_recoveries", &s.content_recoveries);
  r.Int("spin_rounds", &s.spin_rounds);
  r.Str("last_verdict", &s.last_verdict);
  r.Int("file_change_turns", &s.file_change_turns);
  r.Bool("exec_verified", &s.exec_verified);
  r.Int("exec_verified_segment", &s.exec_verified_segment);
  r.Int("context_tokens", &s.context_tokens);
  r.Int("resume_turns", &s.resume_turns);
  r.Int("compactions", &s.compactions);
  // The cast selects the TaskPlan overload, as FromJson is overloaded.
  r.Opt("plan", &s.plan, static_cast<base::Error (*)(base::JsonView, TaskPlan*)>(&FromJson));
  r.Str("grant_breach", &s.grant_breach);
  r.Time("updated_at", &s.updated_at);
  // Fields were read into a local, so on error *out keeps its former value.
  if (r.error()) return r.error();
  *out = std::move(s);
  return {};
}

}  // namespace vocab
