// The records of marrowbay_plan_workflow: the tool's arguments as the
// Runtime may send them (nested values as JSON or as text holding JSON,
// member names in any letter case, lists as arrays or comma-separated
// text), the broker's answer, and the text the Runtime gets back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace toolchannel {

struct PlanAssignmentArg {
  std::string id;
  std::string role;
  std::string text;
  std::vector<std::string> needs;
  std::vector<std::string> after;
};

struct PlanWorkflowArgs {
  std::string goal;  // trimmed
  std::vector<PlanAssignmentArg> assignments;
  std::optional<PlanAssignmentArg> synthesis;  // only with a role or a text
  int Rows() const { return static_cast<int>(assignments.size()) + (synthesis ? 1 : 0); }
};

// The tool's whole argument table. The error text is the Runtime's answer.
base::Result<PlanWorkflowArgs> ParsePlanWorkflowArgs(const base::Json& args);
// The ask's text form (keys goal, assignments, synthesis; empty members left out).
std::string PlanWorkflowJson(const PlanWorkflowArgs& a);

struct PlanCreated {
  std::string id;
  std::string assignment_id;
  std::string role;
  std::vector<std::string> depends_on;
  bool assigned = false;
  std::vector<std::string> ceiling;
};
struct PlanWorkflowOutcome {
  std::vector<PlanCreated> created;
  std::string synthesis_id;
};
std::string OutcomeJson(const PlanWorkflowOutcome& o);
base::Result<PlanWorkflowOutcome> DecodeOutcome(std::string_view text);

// "先并行：1、2；1+2 → synthesis"
std::string GraphSummary(const PlanWorkflowOutcome& o);
std::string RenderOutcome(const PlanWorkflowOutcome& o);

}  // namespace toolchannel
