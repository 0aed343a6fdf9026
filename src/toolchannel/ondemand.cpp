/*
 * Finds the tool behind a command line and checks one install step against the granted tiers. The
 * lookup itself is the installer's callback, given only a bare program name, and the tier check
 * builds on InstallTiersFor.
 */
#include "toolchannel/ondemand.h"

#include "vocab/perm.h"

namespace toolchannel {

std::string OnDemandTool(const OnDemandInstaller& inst, std::string_view command) {
  if (!inst.tool_for_program) return {};
  std::size_t b = command.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  std::size_t e = command.find_first_of(" \t\r\n\v\f", b);
  std::string_view first = command.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  std::size_t slash = first.find_last_of("/\\");
  if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
  // "/opt/bin/node.exe -v" is looked up as "node". The size test leaves a bare ".exe" whole, and
  // the suffix must be lower case.
  if (first.size() > 4 && first.substr(first.size() - 4) == ".exe") first.remove_suffix(4);
  if (first.empty()) return {};
  return inst.tool_for_program(first);
}

std::vector<std::string> InstallTiersFor(const InstallStep& step) {
  std::vector<std::string> out{std::string(vocab::tier::kExec)};
  if (step.network) out.emplace_back(vocab::tier::kWeb);
  if (step.system) out.emplace_back(vocab::tier::kSysops);
  return out;
}

base::Error InstallStepAllowed(const InstallStep& step, const TierSet& granted) {
  std::string missing;
  for (const auto& t : InstallTiersFor(step)) {
    // A tier that is listed but false is missing just like an absent one.
    auto it = granted.find(t);
    if (it != granted.end() && it->second) continue;
    if (!missing.empty()) missing += "、";
    missing += "「" + vocab::PermKey(t).Label() + "」";
  }
  if (missing.empty()) return {};
  return base::Error::New("自动安装缺 " + missing + " 这几档授权，不执行：" + step.command, "denied");
}

}  // namespace toolchannel
