// Whether the process that started this one is still there: a program that
// waits on behalf of its caller (a shim waiting for the user's approval)
// stops waiting once nobody is left to hear the answer.
#pragma once

#include "platform/process.h"

namespace platform {

class ParentWatch {
 public:
  // Takes note of this process's parent as it is now.
  ParentWatch();
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

  // The parent noted has ended since. POSIX: this process was handed to
  // another parent (init or a subreaper). Windows: the parent the system
  // recorded at this process's start has exited, or was gone already (its
  // id names a process started later, or none); false when the system
  // did not say which process that was.
  bool Gone() const;

 private:
  Pid parent_ = 0;
#ifdef _WIN32
  void* handle_ = nullptr;
#endif
};

}  // namespace platform
