// How a failed read of a task's permission record ends a turn: the executor
// is stopping (hand the task back), the gateway refused the read (the task
// fails: its boundary cannot be confirmed), or the gateway could not be
// reached or answered that it cannot serve now (the read is tried again for
// a while, then the task is handed back to run later; the task is not at
// fault).
#pragma once

#include "base/error.h"
#include "platform/cancel.h"

namespace executor {

enum class PermFetchFailure {
  kStopping,
  kRefused,      // an HTTP 4xx answer other than 408 and 429
  kUnreachable,  // transport failures, 408, 429 and the 5xx answers that may pass
};

PermFetchFailure ClassifyPermFetchError(const platform::CancelToken& ctx, const base::Error& err);

}  // namespace executor
