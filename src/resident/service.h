// `service`: the executor as a Windows service "MarrowBayAgent" that starts
// with the machine under the user's own account: install, uninstall, start,
// stop and status through the machine's service manager, the facts the
// status document and the doctor read, and the service's body, which runs
// the polling loop while the manager runs the program.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "front/dispatch.h"
#include "front/io.h"
#include "platform/service_manager.h"
#include "resident/status.h"
#include "resident/win_daemon.h"

namespace resident {

inline constexpr std::string_view kServiceDisplayName = "MarrowBay Agent Service";

struct ServiceEnv {
  platform::ServiceManager* manager = nullptr;
  std::string program;      // this program's executable as the system names it
  std::string config_path;  // config.json
  std::string log_path;     // the resident executor's log
  std::string prog;         // the name in hints
  std::string user_name;    // CurrentUserName()
  // The account's password, asked at the terminal without showing it.
  std::function<base::Result<std::string>(front::Io&)> read_password;
  // The stop wait's clock and pause; the real ones when unset.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// `service install --account ACCOUNT`; the password is asked for.
base::Error ServiceInstall(const front::Words& words, const ServiceEnv& env, front::Io& io);
base::Error ServiceUninstall(const ServiceEnv& env, front::Io& io);
base::Error ServiceStart(const ServiceEnv& env, front::Io& io);
base::Error ServiceStop(const ServiceEnv& env, front::Io& io);
// Never fails: each problem is a printed line.
base::Error ServiceStatus(const ServiceEnv& env, front::Io& io);

// "DOMAIN\user", ".\user" with only a user name, else a placeholder.
std::string CurrentUserName(std::string_view domain, std::string_view user);
std::string WinStateName(int state);
std::string WinStartName(int start_type);

// Installed and running of the service, asked with the least rights: a
// service that exists but may not be asked about is installed, its state
// unknown; no manager: both unknown.
ServiceFacts ScmInstalledAndRunning(platform::ServiceManager& manager);

// The doctor's answer: the service when it is installed, else the
// scheduled task's status document.
struct ResidentAnswer {
  std::optional<bool> installed, running;
  std::string mechanism;
};
ResidentAnswer ServiceInstalledAndRunning(const ServiceFacts& service, const std::function<Report()>& probe);

// One line of the service's log: "<local time> [service] <message>",
// appended with its own open and close; lost when it cannot be written.
void WinLog(const std::string& log_path, std::string_view message);

struct ServiceBodyEnv {
  front::ServiceRun run;
  std::string log_path;
  // How long a stop waits for the running tasks.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(30);
};

// The service's body: loads the configuration of `run`, runs the polling
// loop in a second thread, and answers Stop and Shutdown by cancelling it
// and waiting for it at most the grace period.
int ExecuteAgentService(const ServiceBodyEnv& env, platform::ServiceChannel& channel);

// When the service manager started this process: serves as the service
// and returns true; otherwise false at once.
bool RunAsWindowsService(const ServiceBodyEnv& env);

}  // namespace resident
