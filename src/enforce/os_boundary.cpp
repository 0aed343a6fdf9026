/*
 * Decides in two stages whether the outer boundary holds: first the configured switch, then the
 * availability probe, which runs only if the switch allows it. RawSwitch finds the deciding text,
 * and both the enabled and the explicitly-on questions read it with the same words. Results are
 * pairs of a flag and a reason, and the reasons travel on into user-facing text such as the parity
 * verdicts. LandlockNetAvailable stands apart and asks the kernel directly, ignoring the switch.
 */
#include "enforce/os_boundary.h"

#include <mutex>

#include "base/text.h"
#include "enforce/sandbox_plan.h"
#include "enforce/sys_text.h"
#include "platform/fs_boundary.h"
#include "platform/process.h"
#include "vocab/shell_segments.h"

namespace enforce {
namespace {

const char* const kOffReason =
    "OS 外层边界被显式关闭（MARROWBAY_OS_BOUNDARY=off）—— 需要 enforcement 的档位因此证不出，会在能力层 fail closed"
    "（OS boundary: disabled）";
const char* const kWindowsDefault =
    "Windows 上 v1.0 默认关闭：AppContainer 一开就断掉 MarrowBay 自己的 Tool Server（2026-09-10 真机实证 MCP "
    "CONNECTION_CLOSED）；受控档因此证不出，会在能力层 fail closed（OS boundary: disabled）";

// The first value of `name` in the list whose name matches without case.
std::string EnvLookupFold(const std::vector<std::string>& env, const std::string& name) {
  const std::string want = base::AsciiLower(name);
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos && base::AsciiLower(std::string_view(e).substr(0, eq)) == want) return e.substr(eq + 1);
  }
  return {};
}

// The source outranks the name: both names are tried in the child environment before either goes
// to `lookup`. On Windows a child MARROWBAY_WINDOWS_BOUNDARY=on therefore beats a process
// MARROWBAY_OS_BOUNDARY=off. Blank values count as unset and let the search go on.
std::string RawSwitch(platform::Os os, const std::vector<std::string>& child_env, const EnvLookup& lookup) {
  std::vector<std::string> names{"MARROWBAY_OS_BOUNDARY"};
  if (os == platform::Os::kWindows) names.push_back("MARROWBAY_WINDOWS_BOUNDARY");
  for (const auto& n : names) {
    std::string v = EnvLookupFold(child_env, n);
    if (!base::Trim(v).empty()) return v;
  }
  if (lookup) {
    for (const auto& n : names) {
      std::string v = lookup(n);
      if (!base::Trim(v).empty()) return v;
    }
  }
  return {};
}

}  // namespace

std::pair<bool, std::string> OsBoundaryEnabledFor(platform::Os os, const std::vector<std::string>& child_env,
                                                  const EnvLookup& lookup) {
  std::string v = base::AsciiLower(base::Trim(RawSwitch(os, child_env, lookup)));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return {true, ""};
  if (v == "0" || v == "no" || v == "off" || v == "false") return {false, kOffReason};
  if (os == platform::Os::kWindows) return {false, kWindowsDefault};
  return {true, ""};
}

// Differs from OsBoundaryEnabledFor when nothing is set: on Linux that one answers true by
// default, this one false.
bool OsBoundaryExplicitlyOnFor(platform::Os os, const std::vector<std::string>& child_env, const EnvLookup& lookup) {
  std::string v = base::AsciiLower(base::Trim(RawSwitch(os, child_env, lookup)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::pair<bool, std::string> OsBoundaryActive(const std::vector<std::string>& child_env, const EnvLookup& lookup) {
  return OsBoundaryActiveFor(platform::HostOs(), child_env, lookup);
}

std::pair<bool, std::string> OsBoundaryActiveFor(platform::Os os, const std::vector<std::string>& child_env,
                                                 const EnvLookup& lookup, const BoundaryAvailabilityProbe& available) {
  auto [on, why] = OsBoundaryEnabledFor(os, child_env, lookup);
  if (!on) return {false, why};
  const BoundaryAvailability a = available();
  // The probe's own text is returned on success too, so a true answer can carry a non-empty
  // reason; HostParity::Outer stores it as ActiveWhy.
  if (a.available) return {true, a.why};
  return {false, a.why + " —— 档位由 exec guard 与 Runtime 自己的权限模式守（OS boundary: disabled）"};
}

std::pair<std::string, bool> BoundaryOffProbeNote(const std::string& line, bool has_starter) {
  // All three conditions are needed: a line that starts the same way but lacks the marker is off
  // for another reason and gets no note.
  if (!has_starter && line.rfind("无 —— ", 0) == 0 && line.find("OS boundary: disabled") != std::string::npos) {
    return {"OS 边界已关闭，探针不适用（OS boundary: disabled）", true};
  }
  return {"", false};
}

std::pair<bool, std::string> LandlockNetAvailable() {
  // Tested before the version query, so other systems get a fixed reason and the kernel is not
  // asked.
  if (platform::HostOs() != platform::Os::kLinux) {
    return {false, "这不是 Linux 构建——outerBoundaryFor 不该在别的平台上问 Landlock 的网络规则"};
  }
  auto abi = platform::FsBoundaryAbi();
  if (!abi.ok()) {
    const base::Error& e = abi.error();
    if (e.Is("unsupported")) return {false, "这个内核没有 Landlock"};
    if (e.Is("disabled")) return {false, "这个内核的 Landlock 没有打开（启动参数 lsm= 里没有 landlock）"};
    return {false, "问不到 Landlock 的版本：" + SysText(e)};
  }
  // ABI 3 gives false with the number in the reason; ABI 4 passes with an empty reason.
  if (*abi < 4) return {false, "这个内核的 Landlock 版本是 " + std::to_string(*abi) + "，网络规则要第 4 版起"};
  return {true, ""};
}

}  // namespace enforce
