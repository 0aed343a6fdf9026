/*
 * Maps zeroed read-write pages followed by one inaccessible page, so running past the end faults
 * at once.
 */
#include "platform/guarded_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

GuardedMemory::GuardedMemory(std::size_t pages) {
  page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, (pages + 1) * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  char* const end = static_cast<char*>(mem) + pages * page_;
  if (::mprotect(end, page_, PROT_NONE) != 0) {
    ::munmap(mem, (pages + 1) * page_);
    return;
  }
  data_ = static_cast<char*>(mem);
  size_ = pages * page_;
}

GuardedMemory::~GuardedMemory() {
  // size_ excludes the guard page, so page_ is added: 2 pages of 4096 unmap 8192 + 4096 bytes.
  if (data_ != nullptr) ::munmap(data_, size_ + page_);
}

}  // namespace platform
