// The machine's service manager: services that start with the machine and
// run under an account named at install time, and the dispatcher through
// which a program started by the manager runs as one of them. Windows: the
// service control manager. Elsewhere: not available on this system.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// The manager's state values of a service.
inline constexpr int kServiceStopped = 1;
inline constexpr int kServiceStartPending = 2;
inline constexpr int kServiceStopPending = 3;
inline constexpr int kServiceRunning = 4;
inline constexpr int kServicePaused = 7;

// Start types.
inline constexpr int kServiceAutoStart = 2;
inline constexpr int kServiceDemandStart = 3;
inline constexpr int kServiceDisabled = 4;

struct ServiceConfigInfo {
  int start_type = 0;
  std::string account;
};

// A service to create: its own process, started automatically, errors
// ignored, running `program` (quoted when it needs it) with `args`.
struct NewService {
  std::string name, display_name, description;
  std::string program;
  std::vector<std::string> args;
  std::string account;
  std::string password;  // handed to the manager only
};

// Restart after each delay on failure; the failure count is reset after
// `reset`.
struct RestartActions {
  std::vector<std::chrono::milliseconds> delays;
  std::chrono::seconds reset{0};
};

// An open service; its handle is closed when the object goes.
// Errors carry kind "denied" when the caller lacks the right.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual base::Result<int> QueryState() = 0;
  virtual base::Result<ServiceConfigInfo> QueryConfig() = 0;
  // Returns once the manager accepted the start.
  virtual base::Error Start() = 0;
  // Sends the stop control: the state after the request, or the manager's
  // refusal (kind "refused", for example when it does not run).
  virtual base::Result<int> SendStop() = 0;
  virtual base::Error SetRestartActions(const RestartActions& actions) = 0;
  virtual base::Error Delete() = 0;
};

enum class ServiceRights {
  kQuery,  // status and configuration only: what an ordinary user may ask
  kFull,
};

// A connection to the manager; closed when the object goes.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  // Errors: kind "not_found" when there is no such service, "denied" when
  // it exists but the caller may not open it with those rights.
  virtual base::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name, ServiceRights rights) = 0;
  virtual base::Result<std::unique_ptr<ServiceHandle>> Create(const NewService& service) = 0;
};

enum class ManagerRights {
  kConnect,  // enough to open services for a query
  kFull,     // create and delete; administrators only
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Result<std::unique_ptr<ServiceManagerConnection>> Connect(ManagerRights rights) = 0;
};

std::unique_ptr<ServiceManager> NewServiceManager();

// What a service's body talks to while the manager runs it.
class ServiceChannel {
 public:
  enum class Request { kStop, kShutdown, kInterrogate, kOther };
  virtual ~ServiceChannel() = default;
  virtual void ReportStartPending() = 0;
  // Running, accepting Stop and Shutdown.
  virtual void ReportRunning() = 0;
  virtual void ReportStopPending() = 0;
  // Reports the state last reported again (the answer to Interrogate).
  virtual void ReportAgain() = 0;
  // The next control request, waiting at most `limit`; none when it passed.
  virtual std::optional<Request> NextRequest(std::chrono::milliseconds limit) = 0;
};

class ServiceBody {
 public:
  virtual ~ServiceBody() = default;
  // Runs the service; its result is the exit code reported with the stop.
  virtual int Execute(ServiceChannel& channel) = 0;
};

// Whether the service manager started this process (its parent is the
// manager's own process).
bool StartedByServiceManager();

// Serves this process as the service `name`: returns when `body` has
// returned and the stop was reported, or when the dispatcher could not
// start.
base::Error RunServiceDispatcher(const std::string& name, ServiceBody& body);

}  // namespace platform
