#include "wire_resident.h"
#include "command_handlers.h"

#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "front/agents.h"
#include "front/config.h"
#include "front/logs.h"
#include "front/usage.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "platform/terminal.h"
#include "platform/user_service.h"
#include "resident/daemon.h"
#include "resident/service.h"
#include "resident/win_daemon.h"
#include "vocab/config_roots.h"

namespace {

bool OnWindows() { return platform::HostOs() == platform::Os::kWindows; }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string LogPath() { return front::DaemonLogPath(vocab::MarrowBayConfigRoot()); }

// The systemd user unit of Linux.
struct UnitSetup {
  std::unique_ptr<platform::UserServiceManager> manager =
      platform::NewUserServiceManager(platform::DefaultUserUnitDir());
  resident::DaemonEnv env;

  UnitSetup() {
    auto exe = platform::ExecutablePath();
    env.manager = manager.get();
    env.platform = std::string(platform::OsWord(platform::HostOs()));
    env.config_path = front::ConfigPath();
    env.log_path = LogPath();
    env.program = exe.ok() ? *exe : std::string();
    env.prog = front::ProgName();
    env.scan_locks = [] { return front::ScanRunLocks(); };
    env.unit_environment = {{"MARROWBAY_CONFIG_DIR", vocab::MarrowBayConfigRoot()}, {"PATH", Getenv("PATH")}};
  }
};

resident::ServiceEnv ServiceEnvWith(platform::ServiceManager& manager) {
  resident::ServiceEnv env;
  auto exe = platform::ExecutablePath();
  env.manager = &manager;
  env.program = exe.ok() ? *exe : std::string();
  env.config_path = front::ConfigPath();
  env.log_path = LogPath();
  env.prog = front::ProgName();
  env.user_name = resident::CurrentUserName(Getenv("USERDOMAIN"), Getenv("USERNAME"));
  env.read_password = [](front::Io& io) {
    auto line = platform::ReadSecretLine();
    io.out << "\n";
    return line;
  };
  return env;
}

// The scheduled log-on task of Windows, and the Windows service it falls
// back to in its status.
struct TaskSetup {
  std::unique_ptr<resident::Schtasks> schtasks = resident::NewSchtasks();
  std::unique_ptr<platform::ServiceManager> services = platform::NewServiceManager();
  resident::WinDaemonEnv env;

  TaskSetup() {
    auto exe = platform::ExecutablePath();
    env.schtasks = schtasks.get();
    env.service_facts = [this] { return resident::ScmInstalledAndRunning(*services); };
    env.config_path = front::ConfigPath();
    env.log_path = LogPath();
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

// Each `service` word over a fresh connection to the service manager.
template <class Op>
front::WordsHandler ServiceWord(Op op) {
  return [op](const front::Words& words, front::Io& io) {
    auto manager = platform::NewServiceManager();
    return op(words, ServiceEnvWith(*manager), io);
  };
}

// One `service` verb: on Windows through the service manager, elsewhere
// the note that there is no such service here.
template <class Op>
front::WordsHandler ServiceVerb(Op op) {
  if (!OnWindows()) return ServiceNotHere;
  return ServiceWord(op);
}

}  // namespace

front::Verbs ServiceVerbs() {
  front::WordsHandler stop = ServiceVerb([](const front::Words&, const resident::ServiceEnv& e, front::Io& io) {
    return resident::ServiceStop(e, io);
  });
  front::WordsHandler start = ServiceVerb([](const front::Words&, const resident::ServiceEnv& e, front::Io& io) {
    return resident::ServiceStart(e, io);
  });
  front::Verbs v;
  v.when_none = "status";
  v.verbs = {
      {{"install"}, ServiceVerb(resident::ServiceInstall), true},
      {{"uninstall"},
       ServiceVerb([](const front::Words&, const resident::ServiceEnv& e, front::Io& io) {
         return resident::ServiceUninstall(e, io);
       }),
       false},
      {{"start"}, start, false},
      {{"stop"}, stop, false},
      {{"restart"}, front::InOrder(stop, start), false},
      {{"status"},
       ServiceVerb([](const front::Words&, const resident::ServiceEnv& e, front::Io& io) {
         return resident::ServiceStatus(e, io);
       }),
       false},
  };
  v.unknown = [](const std::string& verb) {
    return "未知的 service 子命令 " + base::Quote(verb) + "（install/uninstall/start/stop/restart/status）";
  };
  return v;
}

workcmds::ServiceState ResidentServiceState() {
  if (OnWindows()) {
    TaskSetup s;
    resident::ResidentAnswer a = resident::ServiceInstalledAndRunning(
        resident::ScmInstalledAndRunning(*s.services), [&s] { return resident::ProbeWindows(s.env); });
    return {a.installed, a.running, a.mechanism};
  }
  UnitSetup s;
  resident::Report r = resident::Probe(s.env);
  resident::InstalledRunning ir = resident::ReportInstalledRunning(r);
  return {ir.installed, ir.running, ir.installed == true ? r.mechanism : std::string()};
}

front::WordsHandler DaemonCommand() {
  return [](const front::Words& w, front::Io& io) {
    if (OnWindows()) {
      TaskSetup s;
      return resident::RunDaemonWindows(w, s.env, io);
    }
    UnitSetup s;
    return resident::RunDaemon(w, s.env, io);
  };
}

void WireResident(front::Handlers& h) {
  if (!OnWindows()) return;
  h.run_as_windows_service = [](const front::ServiceRun& run) {
    return resident::RunAsWindowsService({run, LogPath()});
  };
}
