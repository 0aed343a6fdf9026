#include <thread>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace platform {

// An anonymous pipe cannot be waited on: it is looked at again every few
// milliseconds until bytes are there, its writers are gone or the time is up.
base::Result<bool> WaitReadable(PipeEnd& in, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HANDLE h = reinterpret_cast<HANDLE>(in.native());
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
      const DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) return true;  // the read gives the end
      return win::Error(e, "peek pipe");
    }
    if (avail > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

base::Result<std::vector<bool>> WaitReadableAny(const std::vector<PipeEnd*>& ins, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<bool> ready;
    bool any = false;
    for (PipeEnd* in : ins) {
      auto r = WaitReadable(*in, std::chrono::milliseconds(0));
      if (!r.ok()) return r.error();
      ready.push_back(*r);
      any = any || *r;
    }
    if (any || std::chrono::steady_clock::now() >= deadline) return ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::size_t ArgumentSpaceLimit() { return 32767; }

}  // namespace platform
