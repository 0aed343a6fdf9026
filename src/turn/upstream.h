// The upstream handoff frame: a task that depends on other tasks is told
// not to redo their work, where their products lie, and what each of them
// was asked, reported and changed.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "vocab/task.h"

namespace turn {

using TaskReader = std::function<base::Result<vocab::CommandPayload>(const std::string& id)>;

// Empty when the task has no dependencies (nothing is read then).
std::string UpstreamFrame(const vocab::CommandPayload& task, const TaskReader& read);
std::string UpstreamFrame(const platform::CancelToken& ctx, gateway::Client& client,
                          const vocab::CommandPayload& task);

}  // namespace turn
