/*
 * Asks the system to write out all cached file data; sync() reports no failure, so neither does
 * this.
 */
#include "platform/write_back.h"

#include <unistd.h>

namespace platform {

base::Error WriteBackAll() {
  ::sync();
  return {};
}

}  // namespace platform
