#include "platform/recorded_tree.h"

#include <string>
#include <vector>

#include "platform/liveness.h"
#include "platform/windows/wide.h"

namespace platform {

bool SignalRecordedTree(Pid pid, const std::string& identity, TreeSignal how) {
  if (pid < 2 || pid == static_cast<Pid>(GetCurrentProcessId())) return false;
  // Holding the process open keeps its id from being reused while taskkill
  // runs: the id checked is the id ended.
  win::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid() || !SameProcess(pid, identity)) return false;
  ProcessSpec spec;
  spec.program = "taskkill";
  spec.args = {"/PID", std::to_string(pid), "/T"};
  if (how == TreeSignal::kForce) spec.args.push_back("/F");
  spec.hide_window = true;
  auto started = StartProcess(spec);
  if (started.ok()) (*started)->Wait();
  return true;
}

}  // namespace platform
