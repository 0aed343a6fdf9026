// The web evidence of a turn: a task that asks for current information from
// the web is not "done" without a single observed web call, and a run whose
// web calls cannot be observed says so instead of pretending it looked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtimes/adapter.h"
#include "vocab/task_parts.h"

namespace turn {

class TurnWorkforce;

// Whether the Runtime's stream shows its web calls at all (false without an
// adapter).
bool WebObservabilityOf(const runtimes::RuntimeAdapter* adapter);

// A "done" that claims web information without any observed web call:
// `touched` is whether the run changed the workspace (none: unknown).
bool WebGateBlocks(bool web_required, const std::string& status, std::optional<bool> touched, bool web_seen,
                   bool observable);

// The note of a run whose web calls this Runtime's stream does not show.
std::string WebUnobservableNote(const std::string& adapter_name);

// What the turn knows about web in one run.
struct WebFacts {
  bool text_asks_web = false;  // a need read from the task text is web
  bool any_need_web = false;   // a need, the employee's skills included, is web
  bool web_granted = false;
  bool observable = false;     // WebObservabilityOf the run's adapter
  bool web_seen = false;       // the progress sink counted a web call
  std::string status;          // "done" or "failed"
  std::optional<bool> touched;
  std::string adapter_name;
};

// What the web evidence makes of the run: a failure (the status becomes
// "failed" with `message` as its failure text), a note, or nothing.
struct WebJudgement {
  enum class Kind { kNone, kFail, kNote } kind = Kind::kNone;
  std::string message;  // the failure text or the note
  std::string action;   // the progress item's action
};
WebJudgement JudgeWebEvidence(const WebFacts& f);

// Whether any of the needs is for the web tier.
bool AnyWebNeed(const std::vector<vocab::CapabilityNeed>& needs);
// "required" when a skill needs the web and not optionally, "optional" when
// skills need it only optionally, else "none" (the workforce's skill table).
std::string SkillWebMode(TurnWorkforce& workforce, const std::vector<std::string>& skill_ids);
// The DEGRADED_EXECUTION note of an employee whose template's skills use
// the web only optionally, on a device without the web tier; "" otherwise
// (the tier granted, an unknown template, skills that need no web or need
// it outright).
std::string DegradedWebNote(TurnWorkforce& workforce, const std::string& template_id,
                            const vocab::GrantedTiers& granted);
// Appends the web need of the employee template's skills, unless a need of
// the web tier is there already (the workforce's templates and skill table).
void AddSkillWebNeed(TurnWorkforce& workforce, const std::string& template_id,
                     std::vector<vocab::CapabilityNeed>& needs);

}  // namespace turn
