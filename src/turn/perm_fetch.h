// How a failed read of a task's permission record ends a turn: the executor
// is stopping (hand the task back), the gateway refused the read (the task
// fails: its boundary cannot be confirmed), or the gateway could not be
// reached or answered with a server error that may pass (hand the task back
// and let it run later; the task is not at fault).
#pragma once

#include "base/error.h"
#include "platform/cancel.h"

namespace executor {

enum class PermFetchFailure {
  kStopping,
  kRefused,      // an HTTP 4xx answer
  kUnreachable,  // transport failures and 5xx answers
};

PermFetchFailure ClassifyPermFetchError(const platform::CancelToken& ctx, const base::Error& err);

}  // namespace executor
