// Splitting a goal into a small workflow graph: one work node per
// assignment tied to the hired employee's skill, a join node that shows what
// the work waits for, an optional synthesis node and an optional approval.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workforce/skill.h"

namespace workforce {

struct Assignment {
  std::string ID;  // blank: its position (1, 2, ...)
  std::string Role;
  std::string Text;
  std::vector<std::string> After;
};

inline constexpr char kNodeWork[] = "work";
inline constexpr char kNodeJoin[] = "join";
inline constexpr char kNodeApproval[] = "approval";

struct WorkflowNode {
  std::string ID;
  std::string Kind;
  std::string EmployeeRole;
  std::string SkillID;
  std::string SkillVersion;
  std::string Text;
  std::vector<std::string> DependsOn;
  std::vector<std::string> RequiredArtifacts;
  std::vector<std::string> RequiredValidators;
  bool HumanReview = false;
  std::string AssignmentID;
  bool Unassigned = false;
};

struct WorkflowPlan {
  std::string Goal;
  std::vector<WorkflowNode> Nodes;
  std::string Shape;
  std::string Why;
  std::vector<std::string> Candidates;

  base::Error Validate() const;
  std::string Render() const;
};

base::Json ToJson(const Assignment& a);
base::Error FromJson(const base::Json& j, Assignment* out);
base::Json ToJson(const WorkflowNode& n);
base::Json ToJson(const WorkflowPlan& p);
// Reads a plan in the same form (the gateway answers queued work with it).
base::Error FromJson(const base::Json& j, WorkflowPlan* out);

struct PlanInput {
  std::string Goal;
  std::vector<std::string> Hired;
  const SkillRegistry* Registry = nullptr;
  bool RequireApproval = false;
  std::vector<Assignment> Assignments;
  std::optional<Assignment> Synthesis;
  bool AllowUnassigned = false;
};

// Error kinds.
inline constexpr char kErrNoMatchingSkill[] = "no_matching_skill";
inline constexpr char kErrWorkflowCycle[] = "workflow_cycle";
inline constexpr char kErrDuplicateAssignmentText[] = "duplicate_assignment_text";
inline constexpr char kErrAssignmentWithoutText[] = "assignment_without_text";
inline constexpr char kErrSynthesisNeedsTwoNodes[] = "synthesis_needs_two_nodes";
inline constexpr char kErrUnknownAfter[] = "unknown_after";
inline constexpr char kErrDuplicateAssignmentID[] = "duplicate_assignment_id";

base::Result<WorkflowPlan> Plan(const PlanInput& in);

}  // namespace workforce
