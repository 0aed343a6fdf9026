#include "platform/core/per_thread.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace platform::per_thread_detail {

std::uint32_t NewSlot(Destroy destroy) {
  // The callback is called with the slot's value at each thread's end
  // (and when the slot is freed, which it never is).
  const DWORD slot = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
  if (slot == FLS_OUT_OF_INDEXES) {
    std::fputs("per-thread storage: the system has no fiber-local slot left\n", stderr);
    std::abort();
  }
  return slot;
}

void* Value(std::uint32_t slot) { return FlsGetValue(slot); }

void SetValue(std::uint32_t slot, void* value) { FlsSetValue(slot, value); }

}  // namespace platform::per_thread_detail
