/*
 * Works out, without running anything, which steps would install a tool on this machine, and asks
 * a gate whether a step may run. PlannedActions picks the route by the kind of registry entry:
 * runtime, system-level, Python module or ordinary tool. An ordinary tool can get up to three
 * alternatives, in order: managed archive, package manager, bootstrap command.
 */
#include "provision/plan.h"

#include "provision/machine.h"
#include "provision/manifest.h"
#include "provision/package_managers.h"
#include "provision/python_env.h"
#include "provision/registry.h"
#include "provision/runtime_installs.h"
#include "provision/system_plan.h"
#include "provision/windows_install.h"
#include "vocab/text_util.h"

namespace provision {

InstallGate HumanConsentGate() {
  return [](const InstallAction&) { return base::Error(); };
}

base::Error NoGateError(const std::string& tool) {
  return base::Error::New("拒绝安装 " + tool +
                              "：这次调用没有带安装闸。自动补齐环境会在用户机器上跑一条我们事先不知道会做什么的命令，"
                              "必须由调用方明确说出「凭什么可以装」（用户当面点头，或已批的 exec+web 权限）。"
                              "没带闸一律不装 —— 这是 fail-closed，不是配置错误。",
                          "no_gate");
}

// A refusal fills Name and Err, so the pair's first half can be handed back as the install's
// result. Why is set when the gate itself refused, not when there was none.
std::pair<BootstrapResult, bool> GateCheck(const InstallGate& gate, const InstallAction& action) {
  BootstrapResult r;
  if (!gate) {
    r.Name = action.Tool;
    r.Err = NoGateError(action.Tool);
    return {r, false};
  }
  base::Error e = gate(action);
  if (!e) return {BootstrapResult{}, true};
  r.Name = action.Tool;
  // The message is copied out before the error is moved into Err on the next line; the other order
  // would read a moved-from object.
  r.Why = std::string(vocab::text::TrimSpace(e.message()));
  r.Err = std::move(e);
  return {r, false};
}

std::string PackageManagerCommand(const EnvEntry& entry) {
  const std::string& os = M().os;
  auto brew = [&]() -> std::string {
    std::string f(vocab::text::TrimSpace(entry.BrewFormula));
    return f.empty() ? "" : "brew install " + f;
  };
  if (os == "windows") {
    if (std::string id = WingetID(entry.Name); !id.empty()) return "winget install --id " + id;
    if (std::string id = ChocoID(entry.Name); !id.empty()) return "choco install " + id;
    return {};
  }
  if (os == "linux") {
    // The distribution's manager goes first; Homebrew is the second choice and counts on Linux if
    // its program is present. Elsewhere the brew command is returned without that test.
    if (std::string c = LinuxInstallCommand(entry.Name); !c.empty()) return c;
    if (!LookOK("brew")) return {};
    return brew();
  }
  return brew();
}

PackageManagerAction PackageManagerActionFor(const EnvEntry& entry) {
  PackageManagerAction a;
  a.command = PackageManagerCommand(entry);
  a.level = entry.Level;
  if (a.command.empty()) return a;
  a.found = true;
  // A distribution's package manager changes the system, so its step is raised to system level
  // even for a userspace tool. MissingStateFor sees this level and reports a system change.
  if (M().os == "linux" && a.command.rfind("brew ", 0) != 0) a.level = kLevelSystem;
  return a;
}

base::Result<std::vector<InstallAction>> PlannedActions(std::string_view name) {
  auto entry = LookupEnvEntry(name);
  if (!entry) {
    // A runtime with an install row but no registry entry is known, so it gets an empty plan and
    // not the unknown_tool error.
    if (RuntimeInstallFor(name)) return std::vector<InstallAction>{};
    return base::Error::New("未知工具链: " + std::string(name), "unknown_tool");
  }
  if (IsRuntimeEnvEntry(name)) {
    auto row = RuntimeInstallFor(name);
    return row ? RuntimeInstallActions(*row) : std::vector<InstallAction>{};
  }
  std::vector<InstallAction> out;
  if (entry->Level == kLevelSystem) {
    // A system plan that is not ok leaves the list empty; the caller sees no steps, not an error.
    auto c = SystemInstallPlan(*entry);
    if (c.ok) out = SystemPlanActions(c.plan);
    return out;
  }
  if (entry->ModuleProbe) {
    InstallAction a;
    a.Tool = entry->Name;
    a.Method = kMethodPythonVenv;
    // "<venv>" is literal text in the command, so this string describes the step and cannot be run
    // as it stands.
    a.Command = "python3 -m venv " + ManagedPythonEnvDir() + " && <venv>/bin/pip install " + entry->ModuleProbe->PipPackage;
    a.Network = true;
    a.Level = entry->Level;
    out.push_back(a);
    return out;
  }
  if (auto found = SharedBuiltinToolchainManifest().ArtifactFor(entry->Name, M().os, M().arch);
      found && !found->second.URL.empty()) {
    out.push_back({entry->Name, kMethodManaged, found->second.URL, true, entry->Level, false, ""});
  }
  if (auto pm = PackageManagerActionFor(*entry); pm.found) {
    out.push_back({entry->Name, kMethodPackageManager, pm.command, true, pm.level, false, ""});
  }
  if (!entry->BootstrapCommand.empty() && BootstrapCommandUsable(entry->BootstrapCommand)) {
    out.push_back({entry->Name, kMethodShellCommand, entry->BootstrapCommand, true, entry->Level, false, ""});
  }
  return out;
}

}  // namespace provision
