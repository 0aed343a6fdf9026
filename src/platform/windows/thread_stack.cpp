/*
 * Accepts a requested thread stack size and ignores it here.
 */
#include "platform/thread_stack.h"

namespace platform {

void SetThreadStackSize(std::size_t) {}

}  // namespace platform
