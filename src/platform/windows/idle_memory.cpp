/*
 * Returns unused heap through the C runtime; the arena limit does nothing.
 */
#include "platform/idle_memory.h"

#include <malloc.h>

namespace platform {

void ReleaseIdleMemory() { ::_heapmin(); }

void LimitHeapArenas(int) {}

}  // namespace platform
