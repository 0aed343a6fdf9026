// The gateway's record of an interrupted run, and the preamble that tells the
// Runtime how to carry on from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fast.h"
#include "base/timefmt.h"

namespace vocab {

struct CheckpointStep {
  std::string kind;
  std::string action;
  base::Time at;
};

struct Checkpoint {
  std::string task_id;
  int attempt = 0;
  std::string last_runtime;
  std::vector<CheckpointStep> steps;
  std::vector<std::string> files;
  bool truncated = false;
  int total_steps = 0;
  std::optional<base::Time> last_real_at;

  // Neither steps nor files.
  bool Empty() const { return steps.empty() && files.empty(); }
  // The text put ahead of the user's task on a resumed run; empty when Empty().
  std::string Preamble() const;
};

// An absent checkpoint is empty and has no preamble.
bool Empty(const Checkpoint* c);
std::string Preamble(const Checkpoint* c);

base::Json ToJson(const CheckpointStep& s);
base::Json ToJson(const Checkpoint& c);
base::Error FromJson(base::JsonView j, CheckpointStep* out);
base::Error FromJson(base::JsonView j, Checkpoint* out);

}  // namespace vocab
