/*
 * Sorts a failed permission fetch; cancellation is tested first so that a stop is not taken for an
 * outage, and an error that is neither transient nor 4xx counts as unreachable.
 */
#include "turn/perm_fetch.h"

#include "gateway/http_error.h"

namespace executor {

PermFetchFailure ClassifyPermFetchError(const platform::CancelToken& ctx, const base::Error& err) {
  if (err.Is(gateway::kCanceledKind) || ctx.Cancelled()) return PermFetchFailure::kStopping;
  if (gateway::IsTransientGatewayErr(err)) return PermFetchFailure::kUnreachable;
  int status = gateway::HttpStatusOf(err);
  if (status >= 400 && status < 500) return PermFetchFailure::kRefused;
  return PermFetchFailure::kUnreachable;
}

}  // namespace executor
