// The pending tasks of the workspace as the executor takes them: every
// record is read on its own, so that one malformed record (wrong types, no
// id, an id that is not safe in an address) is set aside with its reason
// instead of hiding the others.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "gateway/client.h"
#include "platform/cancel.h"
#include "vocab/task.h"

namespace executor {

struct RejectedTask {
  std::string id;  // as sent (may be empty or unsafe)
  std::string why;
};

struct PendingQueue {
  std::vector<vocab::CommandPayload> tasks;
  std::vector<RejectedTask> rejected;
  base::Error error;  // the read itself failed
};

// The largest task text the executor takes on (bytes); a longer one is
// claimed and reported failed with the reason.
inline constexpr std::size_t kMaxTaskTextBytes = 2u << 20;

PendingQueue FetchPending(const platform::CancelToken& ctx, gateway::Client& c);
// Every task of the workspace, read the same way.
PendingQueue FetchAllTasks(const platform::CancelToken& ctx, gateway::Client& c);
// The same over an answer body already read (the "commands" member).
PendingQueue DecodePending(const base::Json& answer);

// Why the task's text is refused; empty when it is taken.
std::string TaskTextRefusal(const vocab::CommandPayload& task);

}  // namespace executor
