// The plan line a Runtime writes at the end of a turn
// ("MARROWBAY_PLAN: 1[x] ... | 2[>] ... | 3[ ] ..."), the plan record kept in
// the loop ledger, and the instruction text that asks for the line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"

namespace vocab {

inline constexpr int kPlanMaxSteps = 20;
inline constexpr std::size_t kPlanStepTextMax = 80;  // code points

// "pending", "current" or "done".
using PlanStepState = std::string;
inline constexpr std::string_view kStepPending = "pending";
inline constexpr std::string_view kStepCurrent = "current";
inline constexpr std::string_view kStepDone = "done";

struct PlanStep {
  int n = 0;
  std::string text;
  PlanStepState state;
};

struct TaskPlan {
  int revision = 0;
  std::vector<PlanStep> steps;
  bool truncated = false;

  // The summary put into the next turn's prompt; empty without steps.
  std::string Brief() const;
  // Text of the first current step, empty when none.
  std::string Current() const;
  bool HasUnfinished() const;
  // The same steps in the same states (the revision aside).
  bool SameSteps(const TaskPlan& o) const;
};

// Absent plans: empty brief, nothing unfinished.
std::string Brief(const std::optional<TaskPlan>& plan);
bool HasUnfinished(const std::optional<TaskPlan>& plan);

struct ParsedStep {
  int n = 0;
  std::string text;
  PlanStepState state;
  bool ok = false;
};
ParsedStep ParsePlanStep(std::string_view step);

// The plan of a line holding "MARROWBAY_PLAN:", or none.
std::optional<TaskPlan> ParsePlanLine(std::string_view line);

struct PlanSplit {
  std::optional<TaskPlan> plan;
  std::string text;  // the text without its plan line (unchanged when no plan)
};
PlanSplit SplitPlanLine(std::string_view text);

// The eight-line instruction asking the Runtime for the plan line.
std::string PlanProtocolFrame();

base::Json ToJson(const PlanStep& s);
base::Json ToJson(const TaskPlan& p);
base::Error FromJson(base::JsonView j, PlanStep* out);
base::Error FromJson(base::JsonView j, TaskPlan* out);

}  // namespace vocab
