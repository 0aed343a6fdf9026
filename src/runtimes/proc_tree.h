// Runtime process trees: everything a Runtime starts is stopped with it.
// On Windows the platform layer puts every child in a kill-on-close Job
// Object; on Linux a Runtime runs in its own process group, this process is
// a child subreaper, and the tree is found through /proc (also grandchildren
// that left the group). When the Runtime's own process exits, whatever it
// left running is stopped too, as closing its job does on Windows.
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
// thread, also several times for one tree.
void KillProcessGroup(platform::Pid pid);

// Adopts a started child: from now on its exit stops the rest of its tree.
// Errors: pid < 1 ("pid=<n> 不合法"), or a process that is not a waitable
// child of this one. The caller must not reap the child before the tree
// watcher has seen its exit (WaitTreeReaped).
base::Error AdoptRuntimeProcess(platform::Pid pid);
// AdoptRuntimeProcess that never fails the caller: a failure is printed on
// standard error as a warning that stopping may miss grandchildren.
void AttachProcessTree(platform::Pid pid);
// Blocks until the adopted child has exited and its leftovers were stopped;
// returns at once for a pid that was not adopted.
void WaitTreeReaped(platform::Pid pid);

// The taskkill command that stops a tree on Windows: the program found on
// PATH, else System32\taskkill.exe under SystemRoot ("C:\Windows" when
// empty), with "/T", "/F", "/PID" and the pid.
std::vector<std::string> TaskkillArgv(platform::Pid pid, const std::string& found_on_path,
                                      const std::string& system_root);

}  // namespace runtimes
