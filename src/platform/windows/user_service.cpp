/*
 * Stands in for the systemd user service manager on Windows, where there is none. The factory
 * ignores its arguments and hands out an object whose changing calls and availability check fail
 * as "unsupported", while its queries return empty values. Callers can thus hold a manager on this
 * system too and learn from Available that it cannot be used.
 */
#include "platform/user_service.h"

namespace platform {

namespace {

base::Error NotHere() {
  return base::Error::New("这个系统上没有 systemd 用户单元（not available on this system）；Windows 上的常驻是计划任务和 Windows 服务",
                          "unsupported");
}

class NoUserService final : public UserServiceManager {
 public:
  std::string Mechanism() const override { return "scheduled_task"; }
  std::string DefinitionPath(const std::string&) const override { return {}; }
  base::Error Available() override { return NotHere(); }
  UserServiceState Query(const std::string&) override { return {}; }
  base::Error Install(const UserServiceSpec&) override { return NotHere(); }
  base::Error Remove(const std::string&) override { return NotHere(); }
  base::Error Start(const std::string&) override { return NotHere(); }
  base::Error Stop(const std::string&) override { return NotHere(); }
};

}  // namespace

std::string DefaultUserUnitDir() { return {}; }

std::unique_ptr<UserServiceManager> NewUserServiceManager(std::string, std::string) {
  return std::make_unique<NoUserService>();
}

}  // namespace platform
