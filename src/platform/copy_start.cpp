/*
 * Starts a copy and blocks until it ends; a failed start returns its error without waiting.
 */
#include "platform/copy_start.h"

namespace platform {

base::Result<std::string> RunInCopy(std::function<std::string()> work, const CopyOptions& options) {
  auto copy = StartCopy(std::move(work), options);
  if (!copy.ok()) return copy.error();
  return (*copy)->Wait();
}

}  // namespace platform
