/*
 * Carries out `daemon` through env.manager, with the single unit kName as its subject. RunDaemon
 * parses the words and passes control to one function per subcommand, and those that change
 * something ask the manager for the unit's present state first and let it decide whether to go on.
 * Status takes another path: Probe gathers the manager's answer, the configuration's binding and
 * the run locks into a Report, which is then printed as JSON or text. No state is kept here
 * between calls.
 */
#include "resident/daemon.h"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "base/quote.h"
#include "resident/daemon_words.h"
#include "platform/atomic_file.h"
#include "vocab/text_util.h"

namespace resident {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

namespace {

const std::string kName(kUnitName);

std::string NoManagerText(const base::Error& why, std::string_view prog) {
  return "这台机器上没有能用的 systemd 用户实例（systemctl --user 连不上），装不了登录自起的常驻：\n  " +
         why.message() + "\n什么都没写。要它接活就在项目目录里开着 " + std::string(prog) + " run";
}

// Everything that can refuse comes first: the configured target, the guard against replacing
// another unit, then the manager's availability. The folder and the unit are written only after
// all three pass.
base::Error Install(const DaemonEnv& env, bool force, front::Io& io) {
  auto wanted = WantedTarget(env.config_path, env.program, env.prog);
  if (!wanted.ok()) return wanted.error();
  platform::UserServiceState now = env.manager->Query(kName);
  if (auto err = GuardTarget(env.platform, {now.program, now.working_dir}, now.defined, force, *wanted,
                             env.prog, io.out)) {
    return err;
  }
  // Must stay ahead of MkdirAll, since the text tells the user that nothing was written.
  if (auto err = env.manager->Available()) return base::Error::New(NoManagerText(err, env.prog), "unavailable");
  if (auto err = platform::MkdirAll(fs::path(env.log_path).parent_path().string(), 0700)) return err;
  platform::UserServiceSpec spec{kName,           "MarrowBay 设备侧执行体（vantrel run）",
                                 wanted->program, {"run"},
                                 wanted->working_dir, env.log_path,
                                 env.unit_environment};
  if (auto err = env.manager->Install(spec)) return err.Wrap("装常驻失败");
  io.out << "✓ 常驻已装好（systemd 用户单元：" << kName << ".service，登录自起，挂了自拉）\n"
         << "  工作目录：" << wanted->working_dir << "\n"
         << "  日志：    " << env.log_path << "（" << env.prog << " logs 可以看）\n"
         << "  看状态：  " << env.prog << " daemon status\n"
         << "  卸掉：    " << env.prog << " daemon uninstall\n";
  return {};
}

base::Error Uninstall(const DaemonEnv& env, front::Io& io) {
  platform::UserServiceState now = env.manager->Query(kName);
  // `loaded` has three values, and only a certain true counts here. A unit whose definition is
  // gone but which is still loaded therefore goes on to Remove, while false or unknown ends as
  // "was not installed".
  if (!now.defined && now.loaded != true) {
    io.out << "✓ 本来就没装\n";
    return {};
  }
  // A failed Remove is an error only if the definition is still there when asked again; otherwise
  // the removal counts as done.
  if (auto err = env.manager->Remove(kName)) {
    if (env.manager->Query(kName).defined) return err.Wrap("卸常驻失败");
  }
  io.out << "✓ 常驻已卸掉\n  手机上再说话就没人接了——需要时用 " << env.prog << " run 或重新 daemon install\n";
  return {};
}

base::Error Start(const DaemonEnv& env, front::Io& io) {
  if (!env.manager->Query(kName).defined) {
    return base::Error::New("还没装常驻。先跑 " + env.prog + " daemon install");
  }
  if (auto err = env.manager->Start(kName)) return err.Wrap("起不来（看日志 " + env.prog + " logs）");
  io.out << "✓ 已启动\n";
  return {};
}

base::Error Stop(const DaemonEnv& env, front::Io& io) {
  if (!env.manager->Query(kName).defined) return base::Error::New("还没装常驻");
  if (auto err = env.manager->Stop(kName)) return err;
  io.out << "✓ 已停止（下次登录它会自己起来；要它不再起：" << env.prog << " daemon uninstall）\n";
  return {};
}

base::Error Status(const DaemonEnv& env, bool json, front::Io& io) {
  Report r = Probe(env);
  if (json) return PrintStatusJson(r, io.out);
  PrintStatusHuman(r, env.prog, io.out);
  return {};
}

// Unset means unknown and must not turn into false. Loaded true with running unset gives
// kInstalledStateUnknown and leaves r.running empty, whereas loaded false gives
// kInstalledNotLoaded and running false, whatever s.running says.
void SetStateFromService(Report& r, const platform::UserServiceState& s) {
  if (!s.loaded) {
    r.state = kInstalledStateUnknown;
    r.running.reset();
  } else if (!*s.loaded) {
    r.state = kInstalledNotLoaded;
    r.running = false;
  } else if (s.running == true) {
    r.state = kRunning;
    r.running = true;
    if (s.pid > 0) r.pid = std::to_string(s.pid);
  } else if (s.running == false) {
    r.state = kInstalledNotRunning;
    r.running = false;
  } else {
    r.state = kInstalledStateUnknown;
    r.running.reset();
  }
  // The last exit code is kept unless the unit is surely running: code 3 with running unset is
  // reported as "3", with running true it is left out.
  if (s.running != true && s.last_exit_code) r.last_exit_code = std::to_string(*s.last_exit_code);
}

}  // namespace

Report Probe(const DaemonEnv& env) {
  Report r;
  r.platform = env.platform;
  r.label = kName;
  r.unit = kName + ".service";
  r.mechanism = env.manager->Mechanism();
  r.log = env.log_path;
  // Has to run before the identity check below, which compares the unit's folder with
  // config_project_dir.
  std::tie(r.config_workspace, r.config_project_dir) = CurrentBinding(env.config_path);
  platform::UserServiceState s = env.manager->Query(kName);
  // Without a definition the state keeps the value a new Report has, and the unit's fields stay
  // empty.
  if (s.defined) {
    SetStateFromService(r, s);
    r.program = s.program;
    r.working_dir = s.working_dir;
    r.identity_mismatch = UnitIdentityMismatch(env.platform, s.program, s.working_dir, r.config_project_dir);
    r.detail = s.detail;
  }
  // Outside the branch above, so that executors in the foreground are found even when no unit is
  // installed.
  if (env.scan_locks) AnnotateServing(r, env.scan_locks());
  return r;
}

void PrintStatusHuman(const Report& r, std::string_view prog, std::ostream& out) {
  const std::string p(prog);
  if (r.state == kNotInstalled) {
    PrintNoResident(prog, out);
    if (!r.serving.empty()) out << "  ⓘ 这台机器上有前台执行体在服务 " << r.serving.size() << " 个工作区\n";
    return;
  }
  out << "✓ 常驻已装（systemd 用户单元：" << r.unit << "）\n";
  if (r.state == kRunning) {
    out << "  运行状态  正在运行" << (r.pid.empty() ? "" : "（pid " + r.pid + "）") << "\n";
  } else if (r.state == kInstalledNotRunning) {
    out << "  运行状态  **没在跑**"
        << (r.last_exit_code.empty() ? "" : "（上次退出码 " + r.last_exit_code + "）") << " —— 起它：" << p
        << " daemon start\n";
  } else if (r.state == kInstalledNotLoaded) {
    out << "  运行状态  单元文件在，但 systemd 没加载它 —— 重装一次：" << p << " daemon install\n";
  } else {
    // Takes any state not named above, which includes kInstalledStateUnknown.
    out << "  运行状态  查不到（systemctl --user 问不出来；" << p << " logs 能看出它有没有在干活）\n";
  }
  out << "  日志：" << r.log << "（" << p << " logs）\n";
  PrintIdentityHuman(r, prog, out);
}

base::Error RunDaemon(const front::Words& words, const DaemonEnv& env, front::Io& io) {
  auto w = ParseDaemonWords(words, {"install", "uninstall", "start", "stop", "status"});
  if (!w.ok()) return w.error();
  if (w->sub == "status") return Status(env, w->json, io);
  if (w->sub == "install") return Install(env, w->force, io);
  if (w->sub == "uninstall") return Uninstall(env, io);
  if (w->sub == "start") return Start(env, io);
  // Reached only for "stop", because ParseDaemonWords let through just the five names listed
  // above. A name added to that list needs its own branch before this line.
  return Stop(env, io);
}

}  // namespace resident
