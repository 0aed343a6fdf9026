// Runtime process trees: everything a Runtime starts is stopped with it.
// The platform layer binds every child's tree to its start (a kill-on-close
// Job Object on Windows; on Linux a keeper process of its own, a child
// subreaper that adopts what the Runtime leaves behind, also daemons that
// called setsid). When the Runtime's own process exits, whatever it left
// running is stopped too, and a stop reaches the whole tree whatever else
// this process runs at the same time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/os.h"
#include "platform/process.h"

namespace runtimes {

// Grace between the polite stop and the forced one on POSIX.
inline constexpr std::chrono::milliseconds kTreeStopGrace{2000};

// Stops the tree rooted at pid; pid < 1 does nothing. Callable from any
// thread, also several times for one tree. Returns once the tree is gone.
void KillProcessGroup(platform::Pid pid);

// Checks that a started child's tree is bound to it, so that its exit and
// a stop reach everything it starts. Errors: pid < 1 ("pid=<n> 不合法"), or a
// process whose start did not bind its tree.
base::Error AdoptRuntimeProcess(platform::Pid pid);
// AdoptRuntimeProcess that never fails the caller: a failure is printed on
// standard error as a warning that stopping may miss grandchildren.
void AttachProcessTree(platform::Pid pid);

// The taskkill command that stops a tree on Windows: the program found on
// PATH, else System32\taskkill.exe under SystemRoot ("C:\Windows" when
// empty), with "/T", "/F", "/PID" and the pid.
std::vector<std::string> TaskkillArgv(platform::Pid pid, const std::string& found_on_path,
                                      const std::string& system_root);

}  // namespace runtimes
