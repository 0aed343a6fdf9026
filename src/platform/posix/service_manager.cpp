/*
 * Stands in for the service manager on systems without one: connecting and dispatching fail with
 * the same "unsupported" error, and the process never counts as started by a service manager.
 */
#include "platform/service_manager.h"

namespace platform {

namespace {

base::Error NotHere() {
  return base::Error::New("这个系统上没有 Windows 服务管理器（not available on this system）", "unsupported");
}

class NoServiceManager final : public ServiceManager {
 public:
  base::Result<std::unique_ptr<ServiceManagerConnection>> Connect(ManagerRights) override { return NotHere(); }
};

}  // namespace

std::unique_ptr<ServiceManager> NewServiceManager() { return std::make_unique<NoServiceManager>(); }

bool StartedByServiceManager() { return false; }

base::Error RunServiceDispatcher(const std::string&, ServiceBody&) { return NotHere(); }

}  // namespace platform
