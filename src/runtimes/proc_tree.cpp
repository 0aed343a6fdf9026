/*
 * Passes tree stops to the platform layer; adopting a process only checks that its tree was bound
 * at start, and attaching turns a failed check into a warning.
 */
#include "runtimes/proc_tree.h"

#include <iostream>

namespace runtimes {

void KillProcessGroup(platform::Pid pid) {
  if (pid < 1) return;
  platform::KillProcessTree(pid, kTreeStopGrace);
}

base::Error AdoptRuntimeProcess(platform::Pid pid) {
  if (pid < 1) return base::Error::New("pid=" + std::to_string(pid) + " 不合法", "invalid");
  if (!platform::HasOwnTree(pid)) {
    return base::Error::New("pid=" + std::to_string(pid) + " 不是带着自己进程树起来的子进程", "invalid");
  }
  return {};
}

void AttachProcessTree(platform::Pid pid) {
  // Without this early return, the check below would reject such a pid and print a warning.
  if (pid < 1) return;
  if (auto err = AdoptRuntimeProcess(pid)) {
    std::cerr << "⚠️  Runtime pid=" << pid << " 没能挂进进程树跟踪：" << err.message()
              << "——停它时只能按进程组停，孙进程可能杀不干净\n";
  }
}

std::vector<std::string> TaskkillArgv(platform::Pid pid, const std::string& found_on_path,
                                      const std::string& system_root) {
  std::string prog = found_on_path;
  if (prog.empty()) {
    // Trailing separators are stripped before the join: "D:\Win\" gives
    // "D:\Win\System32\taskkill.exe", without a doubled backslash.
    std::string root = system_root.empty() ? "C:\\Windows" : system_root;
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    prog = root + "\\System32\\taskkill.exe";
  }
  return {prog, "/T", "/F", "/PID", std::to_string(pid)};
}

}  // namespace runtimes
