// `daemon`: keeps the executor resident for this user (installed with the
// system's per-user service manager, started at log-on, started again when
// it dies), starts and stops it, and shows its state as text or as the
// status document.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "front/agents.h"
#include "front/io.h"
#include "platform/user_service.h"
#include "resident/status.h"

namespace resident {

// The resident executor's name with the service manager.
inline constexpr std::string_view kUnitName = "vantrel-agent";

struct DaemonEnv {
  platform::UserServiceManager* manager = nullptr;
  std::string platform;     // the document's platform word
  std::string config_path;  // config.json
  std::string log_path;     // the resident executor's log
  std::string program;      // this program's executable, links resolved
  std::string prog;         // the name in hints
  // What the executor the service manager starts must see as this command
  // did: the configuration root and a PATH that finds the Runtimes.
  std::vector<std::pair<std::string, std::string>> unit_environment;
  std::function<base::Result<front::RunLockScan>()> scan_locks;
};

// Fills the status document; never fails.
Report Probe(const DaemonEnv& env);

// The words after `daemon`.
base::Error RunDaemon(const front::Words& words, const DaemonEnv& env, front::Io& io);

void PrintStatusHuman(const Report& r, std::string_view prog, std::ostream& out);

}  // namespace resident
