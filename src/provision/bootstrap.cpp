/*
 * Turns a tool name into one install attempt and a result. BootstrapOnce looks the name up and
 * picks the route from the entry's kind and level; what no special case claims goes to
 * ManagedRoute, which prefers a pinned download and falls back to BootstrapViaPackageManager. The
 * routes written out here pass GateCheck before they change the machine and hand back its result
 * when it says no. Bootstrap drops remembered probes on both sides of the attempt, and
 * BootstrapAll repeats it for a list.
 */
#include "provision/bootstrap.h"

#include <filesystem>

#include "provision/machine.h"
#include "provision/manifest.h"
#include "provision/package_managers.h"
#include "provision/probe.h"
#include "provision/python_env.h"
#include "provision/registry.h"
#include "provision/runtime_install.h"
#include "provision/runtime_installs.h"
#include "provision/system_install.h"
#include "provision/toolchain_install.h"
#include "provision/vendor_pin.h"
#include "provision/toolchain_roots.h"
#include "provision/windows_install.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

// With neither Success nor Err set, the result means that there is no route here, and Why says so.
// Callers that did install something set Success themselves.
BootstrapResult Named(const std::string& name, std::string why = {}) {
  BootstrapResult r;
  r.Name = name;
  r.Why = std::move(why);
  return r;
}

BootstrapResult Failed(const std::string& name, base::Error e) {
  BootstrapResult r;
  r.Name = name;
  r.Err = std::move(e);
  return r;
}

// A route that reported success without looking at the tool again: the
// tool must now pass its probe, else the install is not verified.
BootstrapResult Verified(BootstrapResult r) {
  // A result that is not a success passes through unchanged, so its own error and reason survive.
  if (!r.Success) return r;
  EnvStatus s = ProbeEnv(r.Name);
  if (s.Satisfied) return r;
  std::string text = std::string(kStillNotPassing) + (s.Why.empty() ? "" : "：" + s.Why);
  r.Success = false;
  r.Unverified = true;
  r.Err = base::Error::New(text, "unverified");
  r.Why = text;
  return r;
}

InstallAction Action(const EnvEntry& e, const char* method, std::string command, std::string level) {
  return {e.Name, method, std::move(command), true, std::move(level), false, ""};
}

// Without a pinned artifact for this system and architecture, the package manager is the only
// route. With one, the package manager is tried only after the pinned install fails, and its
// result then carries the first failure's reason too.
BootstrapResult ManagedRoute(const InstallGate& gate, const EnvEntry& e, const InstallEnv& env) {
  auto found = SharedBuiltinToolchainManifest().ArtifactFor(e.Name, M().os, M().arch);
  if (!found) return Verified(BootstrapViaPackageManager(gate, e, env));
  const auto& [release, artifact] = *found;
  InstallAction a = Action(e, kMethodManaged, artifact.URL, e.Level);
  const std::string root = ManagedToolchainsRoot();
  const std::string dir = JoinForOS(M().Os(), {root, release.Tool});
  const std::string bin = JoinForOS(M().Os(), {dir, "bin"});
  auto [runs, present] = ManagedInstallUsable(e.Name, bin);
  std::string setAside;
  // Tells the user where the broken copy went on every way out after the move, a failed download
  // included. It holds references, so it sees the path assigned to setAside later; setAside is
  // declared first and therefore still exists when this destructor runs. An empty path prints
  // nothing.
  struct Notice {
    const std::string& name;
    const std::string& path;
    ~Notice() {
      if (!path.empty()) WriteNotice("  ⓘ " + name + " 原来那份跑不起来，已挪到 " + path + "（没删，可回滚）\n");
    }
  } notice{e.Name, setAside};
  if (present && !runs) {
    a.ReplaceBroken = true;
    a.BrokenWhy = "装在 " + dir + " 的那一份跑不起来";
    // Asked before the move, so a refusal leaves the broken copy where it is.
    if (auto [res, go] = GateCheck(gate, a); !go) return res;
    auto moved = SetAsideBrokenToolchain(dir);
    if (!moved.ok()) return Failed(e.Name, moved.error());
    setAside = *moved;
  } else if (auto [res, go] = GateCheck(gate, a); !go) {
    return res;
  }
  platform::CancelToken ctx;
  auto [res, err] = InstallPinnedToolchain(ctx, "", env.archives, env.sums, release, artifact);
  if (!err) {
    BootstrapResult r = Named(e.Name, "自管工具链 " + release.Tool + " " + release.Version + " → " + res.BinDir +
                                          "（SHA-256 已核对）");
    r.Success = true;
    return r;
  }
  const std::string m = "自管工具链这条路没走通（" + err.message() + "），改试包管理器";
  BootstrapResult r = Verified(BootstrapViaPackageManager(gate, e, env));
  // These outcomes are final and only get the first failure's reason put in front. A bare "no
  // route" result falls through and becomes install_failed.
  if (r.Success || r.Err || r.SkippedSystem) {
    r.Why = r.Why.empty() ? m : m + "；" + r.Why;
    return r;
  }
  // Both routes were tried and neither installed the tool: a failure.
  const std::string text = m + "；包管理器这条路也不可用";
  BootstrapResult failed = Failed(e.Name, base::Error::New(text, "install_failed"));
  failed.Why = text;
  return failed;
}

}  // namespace

// Tries the system's own installer first, then Homebrew or, without it, the command from the
// registry entry.
BootstrapResult BootstrapViaPackageManager(const InstallGate& gate, const EnvEntry& e, const InstallEnv& env) {
  const std::string& os = M().os;
  std::string c = PackageManagerCommand(e);
  if (!c.empty() && os == "windows") {
    if (auto [res, go] = GateCheck(gate, Action(e, kMethodPackageManager, c, e.Level)); !go) return res;
    auto [handled, err] = PlatformBootstrap(e, env.archives, env.output);
    if (err) return Failed(e.Name, err);
    // Not handled and no error means that this installer has nothing for the tool; control goes on
    // to the general routes below.
    if (handled) {
      BootstrapResult r = Named(e.Name);
      r.Success = true;
      return r;
    }
  }
  if (os == "linux") {
    PackageManagerAction pm = PackageManagerActionFor(e);
    if (pm.found && pm.level == kLevelSystem) {
      if (auto [res, go] = GateCheck(gate, Action(e, kMethodPackageManager, pm.command, kLevelSystem)); !go) return res;
      if (auto err = RunPrivilegedShell(e.Name, pm.command)) return Failed(e.Name, err);
      // A package command that ends well does not prove that the tool works, so this branch probes
      // for itself and reports unverified when the probe fails.
      EnvStatus s = ProbeEnv(e.Name);
      if (s.Satisfied) {
        BootstrapResult r = Named(e.Name, "已执行：" + pm.command);
        r.Success = true;
        return r;
      }
      std::string text = pm.command + " 跑完了，但重新探测仍未通过（" + s.Why + "）";
      BootstrapResult r = Failed(e.Name, base::Error::New(text, "unverified"));
      r.Unverified = true;
      r.Why = text;
      return r;
    }
    // Ends the Linux case here, so the registry's shell command further down is never run on
    // Linux.
    if (!IsBrewAvailable() || vocab::text::TrimSpace(e.BrewFormula).empty()) {
      return Named(e.Name,
                   "这台 Linux 上没有自动装它的路（发行版包管理器里查不到对应包，也没有 Homebrew）—— 需要手动装");
    }
  }
  const std::string formula(vocab::text::TrimSpace(e.BrewFormula));
  if (!IsBrewAvailable() || formula.empty()) {
    if (e.BootstrapCommand.empty()) return Named(e.Name, "没有可用的安装方式");
    // Checked before the gate, so a command whose program is absent is reported as a missing route
    // and not as a failed install.
    if (!BootstrapCommandUsable(e.BootstrapCommand)) {
      return Named(e.Name, "注册表里那条安装命令在这台机器上跑不了（`" + FirstWord(e.BootstrapCommand) +
                               "` 不在 PATH 上）—— 这个平台上没有这条路");
    }
    // Matches the text anywhere in the command, so "curl x | sudo sh" is caught too. Nothing is
    // run; the user is given the command.
    if (e.BootstrapCommand.find("sudo ") != std::string::npos) {
      BootstrapResult r = Named(e.Name, "注册表里这条安装命令带 sudo，而它标的不是系统级 —— 请在这台机器上自己跑：" +
                                            e.BootstrapCommand);
      r.SkippedSystem = true;
      return r;
    }
    if (auto [res, go] = GateCheck(gate, Action(e, kMethodShellCommand, e.BootstrapCommand, e.Level)); !go) return res;
    auto [sh, sw] = PlatformShell();
    platform::CancelToken ctx;
    // Nothing cancels this local token, so the limit of 900 seconds (15 minutes) is what bounds
    // the command.
    CommandRun run = RunToInstallOutput(ctx, {sh, sw, e.BootstrapCommand}, std::chrono::seconds(900), env.output);
    if (run.err) {
      return Failed(e.Name, base::Error::New("安装命令失败: " + run.err.message() + "\n命令: " + e.BootstrapCommand,
                                             run.err.kind()));
    }
  } else {
    if (auto [res, go] = GateCheck(gate, Action(e, kMethodPackageManager, "brew install " + formula, e.Level)); !go) {
      return res;
    }
    platform::CancelToken ctx;
    CommandRun run = RunToInstallOutput(ctx, {"brew", "install", formula}, std::chrono::seconds(900), env.output);
    if (run.err) {
      return Failed(e.Name, base::Error::New("brew install " + formula + " 失败: " + run.err.message(), run.err.kind()));
    }
  }
  // Success here means only that the command ended without an error; ManagedRoute wraps this call
  // in Verified to probe the tool afterwards.
  BootstrapResult r = Named(e.Name);
  r.Success = true;
  return r;
}

namespace {

BootstrapResult BootstrapOnce(std::string_view nameView, const InstallGate& gate, const InstallEnv& env) {
  const std::string name(nameView);
  auto entry = LookupEnvEntry(name);
  if (!entry) {
    // A name without an environment entry may still have a runtime row; its reason is passed on
    // instead of an unknown-tool error.
    if (auto row = RuntimeInstallFor(name)) return Named(name, row->Why);
    return Failed(name, base::Error::New("未知工具链: " + name, "unknown_tool"));
  }
  const EnvEntry& e = *entry;
  if (IsRuntimeEnvEntry(name)) return BootstrapRuntime(gate, e);
  if (e.Level == kLevelSystem) return BootstrapSystem(gate, e);
  if (e.Level == kLevelNone) return Named(name, "没有自动安装路径，需要手动安装");
  if (e.ModuleProbe) {
    auto plan = PlannedActions(name);
    // The gate is shown the plan's first action, so an empty plan is an error: there would be
    // nothing to ask about.
    if (!plan.ok() || plan->empty()) {
      return Failed(name, base::Error::New("算不出安装计划: " + (plan.ok() ? std::string("（空计划）") : plan.error().message())));
    }
    if (auto [res, go] = GateCheck(gate, plan->front()); !go) return res;
    if (auto err = InstallModule(*e.ModuleProbe, env.output)) return Failed(name, err);
    BootstrapResult r = Named(name, "装进自管 venv " + ManagedPythonEnvDir() + "（系统 Python 一个字节没动）");
    r.Success = true;
    return Verified(std::move(r));
  }
  return ManagedRoute(gate, e, env);
}

}  // namespace

BootstrapResult Bootstrap(std::string_view nameView, const InstallGate& gate, const InstallEnv& env) {
  // What was probed before an install may no longer hold, here or in the
  // check after it.
  ForgetToolProbes();
  BootstrapResult r = BootstrapOnce(nameView, gate, env);
  ForgetToolProbes();
  return r;
}

std::vector<BootstrapResult> BootstrapAll(const std::vector<EnvironmentRequirement>& reqs, const InstallGate& gate,
                                          const InstallEnv& env) {
  RequirementCheck c = CheckRequirements(reqs);
  std::vector<BootstrapResult> out;
  // The lists are worked out once, before the first install. Each need gets its own attempt, so
  // one failure does not stop the rest.
  for (const auto* list : {&c.fixable, &c.systemChange}) {
    for (const auto& s : *list) out.push_back(Bootstrap(s.Name, gate, env));
  }
  return out;
}

}  // namespace provision
