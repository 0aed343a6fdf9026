/*
 * Allocates `pages` writable pages followed by one page without access, so that running past the
 * end faults at once. If either step fails, the constructor returns without setting data_ or
 * size_.
 */
#include "platform/guarded_memory.h"

#include <windows.h>

namespace platform {

GuardedMemory::GuardedMemory(std::size_t pages) {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  page_ = info.dwPageSize;
  void* mem = VirtualAlloc(nullptr, (pages + 1) * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (mem == nullptr) return;
  char* const end = static_cast<char*>(mem) + pages * page_;
  DWORD old = 0;
  if (!VirtualProtect(end, page_, PAGE_NOACCESS, &old)) {
    VirtualFree(mem, 0, MEM_RELEASE);
    return;
  }
  data_ = static_cast<char*>(mem);
  size_ = pages * page_;
}

GuardedMemory::~GuardedMemory() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace platform
