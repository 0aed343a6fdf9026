// The tool server's side of child tasks and workflow plans: the ask that
// goes through the run's gate folder to the executor, which alone holds the
// gateway's credentials.
#pragma once

#include <string>
#include <vector>

#include "enforce/gate_files.h"

namespace toolchannel {

struct ChildAskReply {
  std::string reason;  // empty on success
  enforce::GateVerdict verdict;
};
// `wait_sec` 0 or less: the gate context's wait.
ChildAskReply ExecGuardRequestDispatch(const enforce::GateContext* ctx, const std::string& goal,
                                       const std::vector<std::string>& allowed, int64_t wait_sec);
ChildAskReply ExecGuardRequestPlanWorkflow(const enforce::GateContext* ctx, const std::string& plan_json,
                                           int64_t wait_sec);

}  // namespace toolchannel
