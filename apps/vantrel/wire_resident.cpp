#include "wire_resident.h"

#include <string>

#include "front/agents.h"
#include "front/config.h"
#include "front/logs.h"
#include "front/usage.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/user_service.h"
#include "resident/daemon.h"
#include "vocab/config_roots.h"

namespace {

// Everything a daemon command needs, built when the command runs.
struct ResidentSetup {
  std::unique_ptr<platform::UserServiceManager> manager =
      platform::NewUserServiceManager(platform::DefaultUserUnitDir());
  resident::DaemonEnv env;

  ResidentSetup() {
    auto exe = platform::ExecutablePath();
    env.manager = manager.get();
    env.platform = std::string(platform::OsWord(platform::HostOs()));
    env.config_path = front::ConfigPath();
    env.log_path = front::DaemonLogPath(vocab::MarrowBayConfigRoot());
    env.program = exe.ok() ? *exe : std::string();
    env.prog = front::ProgName();
    env.scan_locks = [] { return front::ScanRunLocks(); };
  }
};

base::Error ServiceNotHere(const front::Words&, front::Io&) {
  return base::Error::New("service 装的是 Windows 服务，只有 Windows 上才有。这台机器上常驻用 " + front::ProgName() +
                              " daemon install（登录自起、挂了自拉，以你自己运行）",
                          "unsupported");
}

}  // namespace

workcmds::ServiceState ResidentServiceState() {
  ResidentSetup s;
  resident::Report r = resident::Probe(s.env);
  resident::InstalledRunning ir = resident::ReportInstalledRunning(r);
  return {ir.installed, ir.running, ir.installed == true ? r.mechanism : std::string()};
}

void WireResident(front::Handlers& h) {
  h.words["daemon"] = [](const front::Words& w, front::Io& io) {
    ResidentSetup s;
    return resident::RunDaemon(w, s.env, io);
  };
  if (platform::HostOs() != platform::Os::kWindows) {
    for (const char* verb : {"install", "uninstall", "start", "stop", "status"}) {
      h.words[std::string("service ") + verb] = ServiceNotHere;
    }
  }
}
