/*
 * Decides which permission tiers an install needs, compares them with the granted ones and words
 * the outcome for the user. TiersFor gives the ordered list and MissingInstallTiers filters it;
 * the gate and the per-tool check both go through that pair, while InstallNeeds builds its own
 * list from the planned actions of several tools. The remaining functions sort failed installs
 * into those of the task and those of the machine, and word the notice for the latter.
 */
#include "provision/granted_gate.h"

#include <algorithm>

#include "base/quote.h"
#include "provision/registry.h"
#include "vocab/intent_needs.h"
#include "vocab/text_util.h"

namespace provision {

namespace {

using vocab::text::Join;

}  // namespace

std::vector<std::string> TiersFor(const InstallAction& action) {
  if (action.Level == "system") return {"exec", "web", "sysops"};
  return {"exec", "web"};
}

std::vector<std::string> MissingInstallTiers(const vocab::GrantedTiers& effective, const InstallAction& action) {
  std::vector<std::string> out;
  for (const auto& t : TiersFor(action)) {
    // An offline action passes without web even when web is not granted: with exec alone and
    // Network false, nothing is missing.
    if (t == "web" && !action.Network) continue;
    if (!vocab::IsGranted(effective, t)) out.push_back(t);
  }
  return out;
}

std::string TierNames(const std::vector<std::string>& tiers) {
  std::vector<std::string> parts;
  for (const auto& t : tiers) parts.push_back(t + "（" + vocab::PermKey(t).Label() + "）");
  return Join(parts, " + ");
}

InstallGate GrantedInstallGate(const vocab::GrantedTiers& effective) {
  // The tiers are captured by value, so a gate keeps judging by the grants it was made with; a
  // later grant needs a new gate.
  return [effective](const InstallAction& action) -> base::Error {
    const std::vector<std::string> missing = MissingInstallTiers(effective, action);
    // An empty error means the install may go ahead.
    if (missing.empty()) return {};
    const std::string reason = action.Level == "system"
                                   ? "这一步要提权 / 装守护进程（root / sudo -n / UAC 走 OS 原生），所以还要 sysops 那一档。"
                                   : "这是一条我们事先不知道会做什么的命令，所以它和 Agent 跑脚本走同一道闸，不另开后门。";
    return base::Error::New("没装 " + action.Tool + "：这台设备还没批 " + TierNames(missing) + "。自动补齐会在你的机器上执行 " +
                                base::Quote(action.Command) + " —— " + reason +
                                "在手机上批这几档之后，同一条任务会重新跑起来。",
                            "gate_refused");
  };
}

std::vector<std::string> MissingInstallTiersForTool(const std::string& tool, const vocab::GrantedTiers& effective) {
  InstallAction rep;
  rep.Tool = tool;
  // Set whatever the plan says, so web is reported as missing even for a tool whose steps are all
  // offline.
  rep.Network = true;
  // One system-level step is enough to raise the whole tool to sysops. Without a plan the level
  // keeps its default.
  if (auto planned = PlannedActions(tool); planned.ok()) {
    for (const auto& a : *planned) {
      if (a.Level == "system") rep.Level = "system";
    }
  }
  return MissingInstallTiers(effective, rep);
}

std::vector<vocab::CapabilityNeed> InstallNeeds(const std::vector<std::string>& tools,
                                                const vocab::GrantedTiers& effective) {
  if (tools.empty()) return {};
  std::vector<std::string> tiers = {"exec", "web"};
  std::vector<std::string> systemCommands;
  for (const auto& tool : tools) {
    auto planned = PlannedActions(tool);
    // A tool without a plan adds no commands, but it is still named in the reason and still asks
    // for exec and web.
    if (!planned.ok()) continue;
    for (const auto& a : *planned) {
      if (a.Level != "system") continue;
      // A single system step of one tool raises the request for the whole list; its command is
      // collected so that the user can read what will run with raised rights.
      tiers = {"exec", "web", "sysops"};
      systemCommands.push_back(a.Command);
    }
  }
  std::string why = "自动补齐开发环境（" + Join(tools, " / ") + "）要在这台机器上执行安装命令并出网取字节";
  if (!systemCommands.empty()) why += "；其中系统级那几步要提权（root / sudo -n / UAC），将执行：" + Join(systemCommands, "；");
  std::vector<vocab::CapabilityNeed> out;
  for (const auto& t : tiers) {
    if (vocab::IsGranted(effective, t)) continue;
    vocab::CapabilityNeed n;
    n.perm = t;
    // The needs share one text, which covers all the tools together and not just the tier it is
    // attached to.
    n.why = why;
    out.push_back(std::move(n));
  }
  return out;
}

bool IsBaseToolchain(const std::string& tool) {
  const std::vector<std::string> base = BaseToolchains();
  return std::find(base.begin(), base.end(), tool) != base.end();
}

DeniedInstalls SplitDeniedInstalls(const std::vector<std::string>& tools, const std::string& task_text) {
  DeniedInstalls out;
  for (const auto& tool : tools) {
    // Both conditions must hold for the machine list. For a task text that mentions go.mod, go
    // stays with the task while python, also a base toolchain, goes to the machine.
    const bool machine = IsBaseToolchain(tool) && !vocab::TaskNamesEnvTool(task_text, tool).named;
    (machine ? out.machine_level : out.task_level).push_back(tool);
  }
  return out;
}

std::string MachineLevelInstallNote(const std::vector<std::string>& tools) {
  // The command names the program by its own name, whatever it was started as.
  return "ⓘ " + Join(tools, " / ") + "：MarrowBay Base（机器级，与这条任务无关）没装上 —— " +
         "不挂卡、不阻塞，这条任务照常往下跑。要补齐：在这台机器上跑 " + "vantrel env bootstrap " + Join(tools, " ") +
         "，或在设备权限里批 exec + web 后它会自动补上。";
}

}  // namespace provision
