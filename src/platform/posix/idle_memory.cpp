#include "platform/idle_memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {
namespace {

// Asks the kernel to reclaim the pages of every read-only mapping of a
// file. Reclaiming is a hint that never loses data: clean file pages are
// dropped and read again on use; nothing written is touched.
void ReclaimFileMappedPages() {
#if defined(__linux__) && defined(MADV_PAGEOUT)
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &path_at) < 3) continue;
    if (perms[1] == 'w' || line[path_at] != '/') continue;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT);
  }
  std::fclose(maps);
#endif
}

}  // namespace

void ReleaseIdleMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  ReclaimFileMappedPages();
}

void LimitHeapArenas(int arenas) {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

}  // namespace platform
