/*
 * Asks the C runtime to hand unused heap back to the system.
 */
#include "platform/heap.h"

#include <malloc.h>

namespace platform {

void ReleaseFreeHeap() { ::_heapmin(); }

}  // namespace platform
