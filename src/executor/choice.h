// What the scheduler answers about one task: whether this machine should
// claim it (the local verdict) and which Runtime runs it (the choice).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "runtimes/adapter.h"

namespace executor {

// The Runtime chosen for a task. Handed to every turn of the task.
struct RuntimeChoice {
  std::shared_ptr<runtimes::RuntimeAdapter> adapter;  // absent when unavailable
  std::string program;                                // path of the Runtime program
  std::string kind;   // the kind; when nothing is available, the candidate kinds joined with ","
  std::string why;    // the reason for the choice, shown to the user
  bool unavailable = false;
  std::string detail;  // why none can take it
  bool permission_incompatible = false;
  bool no_tool_server = false;  // alternatives only: it cannot carry the built-in tool server
};

// "  ↳ Runtime <kind>（<why>）", or "  ✗ runtime_unavailable：<detail>".
std::string DescribeChoice(const RuntimeChoice& c);

// Why one Runtime stepped aside for a task.
struct SkipReason {
  std::string kind;
  std::string stage;
  std::string klass;
  std::string detail;
  std::optional<base::Time> retry_after;  // set when the obstacle passes by itself
  std::string recovery;
};

// A Runtime kind the ranking put forward for a task.
struct RankedKind {
  std::string kind;
  std::string role;  // "primary" or "backup"
};

struct LocalVerdict {
  std::string now_kind;       // a kind that can take the task now
  std::string fallback_kind;  // installed, but its login did not pass
  bool restricted = false;    // the task names the Runtimes it may run on
  std::vector<SkipReason> skipped;
  std::vector<std::string> candidate_kinds;
  std::string blocked_detail;  // why no candidate can take it
  std::vector<RankedKind> ranked;  // in rank order

  // A Runtime can take it now, one not logged in is left to try, or the
  // task is restricted to named Runtimes.
  bool Claimable() const { return !now_kind.empty() || !fallback_kind.empty() || restricted; }
  // One of the obstacles carries a retry time.
  bool SelfHealing() const;
};

// A task is left pending only when no Runtime can take it now and an
// obstacle passes by itself; in every other case it is claimed.
bool ShouldClaim(const LocalVerdict& v);

}  // namespace executor
