// Who serves the workspace and whether this machine can: `runtime` (the
// executors and this device's Runtime inventory), `device` (the polling
// machines), `doctor` (a fixed checklist ending in one verdict), and
// `login` / `logout` (there is no account: one token per workspace).
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "workcmds/common.h"

namespace workcmds {

// The words after the command word.
base::Error RunRuntimeCmd(const Cmd& c, const front::Words& words);
base::Error RunDevice(const Cmd& c, const front::Words& words);

// What the service manager says of the resident executor: installed and
// running are each yes (true), no (false) or unknown (none).
struct ServiceState {
  std::optional<bool> installed;
  std::optional<bool> running;
  std::string mechanism;  // "scheduled_task", "windows_service", ...
};
using ServiceProbe = std::function<ServiceState()>;

// Never fails once the configuration loaded: findings go to the text.
base::Error RunDoctor(const Cmd& c, const ServiceProbe& service);

void RunLogin(std::ostream& out);
// `config_path`: where this machine keeps the workspace token.
void RunLogout(std::ostream& out, const std::string& config_path);

// "在轮询" / "重连中" / "已失联" by the seconds since a runner's last poll.
std::string RunnerLiveness(int64_t seconds_ago);

}  // namespace workcmds
