#include "platform/processors.h"

#include <algorithm>
#include <bitset>
#include <thread>

#include "platform/windows/wide.h"

namespace platform {

int UsableProcessors() {
  DWORD_PTR mine = 0, machine = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &machine) && mine != 0) {
    // A process in more than one processor group reports no mask of its
    // own; the count of its group's mask is the one it runs on now.
    const int n = static_cast<int>(std::bitset<sizeof(DWORD_PTR) * 8>(mine).count());
    if (n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace platform
