// `daemon` on Windows: the per-user scheduled log-on task "Vantrel Agent"
// that starts `run` in the paired project folder, made, started, removed
// and queried through schtasks with fixed argument lists; when there is no
// task, the status asks the Windows service through the service facts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "front/agents.h"
#include "front/io.h"
#include "resident/status.h"

namespace resident {

// The Windows service the status falls back to when there is no task.
inline constexpr std::string_view kServiceName = "MarrowBayAgent";

// One run of schtasks: its output (standard output and error together, or
// standard output alone) and an error when it could not run or failed.
struct SchtasksRun {
  base::Error err;
  std::string output;
};

class Schtasks {
 public:
  virtual ~Schtasks() = default;
  virtual SchtasksRun Run(const std::vector<std::string>& args, bool stdout_only) = 0;
};

// The system's schtasks, found on the search path. Its text output is
// decoded from the console's code page when it is not UTF-8 already.
std::unique_ptr<Schtasks> NewSchtasks();

// Installed and running of the Windows service, each yes, no or unknown.
struct ServiceFacts {
  std::optional<bool> installed, running;
};

struct WinDaemonEnv {
  Schtasks* schtasks = nullptr;
  // What the service manager says of the Windows service; unset: unknown.
  std::function<ServiceFacts()> service_facts;
  std::string config_path;  // config.json
  std::string log_path;     // the resident executor's log
  std::string program;      // this program's executable, links resolved
  std::string prog;         // the name in hints
  std::function<base::Result<front::RunLockScan>()> scan_locks;
};

// Fills the status document; never fails.
Report ProbeWindows(const WinDaemonEnv& env);

// The words after `daemon`: install [--force], uninstall, status [--json].
base::Error RunDaemonWindows(const front::Words& words, const WinDaemonEnv& env, front::Io& io);

void PrintStatusHumanWindows(const Report& r, std::string_view prog, std::ostream& out);

}  // namespace resident
