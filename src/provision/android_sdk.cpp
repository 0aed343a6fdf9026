/*
 * Answers two questions about the Android SDK: whether its folder exists, and where a
 * platform-tools program might sit. The checks look at the disk through IsDir, while the path
 * builders only return ordered candidates that may not exist. AndroidSDKCheck and
 * AndroidPlatformToolsPaths try ANDROID_HOME and the home's Library folder first, then hand over
 * to PlatformSDKCheck and PlatformSDKPaths for the places of the current system.
 */
#include "provision/android_sdk.h"

#include "platform/file.h"
#include "provision/machine.h"
#include "provision/toolchain_roots.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

bool IsDir(const std::string& p) { return !p.empty() && platform::IsFolder(p); }

}  // namespace

// Every name is tried in one folder before the next folder. With both folders known on Windows,
// "adb" gives four paths: adb.exe and adb under LOCALAPPDATA, then the same two under the home. A
// blank program or no known folder gives an empty list.
std::vector<std::string> SDKPlatformToolsCandidatesFor(platform::Os os, const std::string& localAppData,
                                                       const std::string& home, const std::string& program) {
  std::string name(vocab::text::TrimSpace(program));
  if (name.empty()) return {};
  std::vector<std::string> names;
  if (os == platform::Os::kWindows && name.find('.') == std::string::npos) names.push_back(name + ".exe");
  names.push_back(name);
  std::vector<std::string> folders;
  std::string local(vocab::text::TrimSpace(localAppData)), h(vocab::text::TrimSpace(home));
  if (os == platform::Os::kWindows) {
    if (!local.empty()) folders.push_back(JoinForOS(os, {local, "Android", "Sdk", "platform-tools"}));
    if (!h.empty()) folders.push_back(JoinForOS(os, {h, "AppData", "Local", "Android", "Sdk", "platform-tools"}));
  } else if (!h.empty()) {
    if (os == platform::Os::kDarwin) {
      folders.push_back(JoinForOS(os, {h, "Library", "Android", "sdk", "platform-tools"}));
    } else {
      folders.push_back(JoinForOS(os, {h, "Android", "Sdk", "platform-tools"}));
    }
  }
  std::vector<std::string> out;
  for (const auto& f : folders) {
    for (const auto& n : names) out.push_back(JoinForOS(os, {f, n}));
  }
  return out;
}

std::pair<bool, std::string> PlatformSDKCheck() {
  const Machine& m = M();
  const std::string home = UserHomeForToolchains();
  if (m.Os() == platform::Os::kWindows) {
    if (IsDir(m.Getenv("ANDROID_HOME"))) return {true, ""};
    std::string local = m.Getenv("LOCALAPPDATA");
    if (!local.empty() && IsDir(JoinForOS(m.Os(), {local, "Android", "Sdk"}))) return {true, ""};
    if (!home.empty() && IsDir(JoinForOS(m.Os(), {home, "AppData", "Local", "Android", "Sdk"}))) return {true, ""};
    return {false, "ANDROID_HOME 未设置且 %LOCALAPPDATA%\\Android\\Sdk 不存在"};
  }
  // The empty reason makes AndroidSDKCheck put in its general text; that caller has already tested
  // the macOS folder.
  if (m.Os() == platform::Os::kDarwin) return {false, ""};
  if (!home.empty() && IsDir(JoinForOS(m.Os(), {home, "Android", "Sdk"}))) return {true, ""};
  return {false, "ANDROID_HOME 未设置且 ~/Android/Sdk 不存在"};
}

std::vector<std::string> PlatformSDKPaths(const std::string& program) {
  const Machine& m = M();
  if (m.Os() == platform::Os::kDarwin) return {};  // AndroidPlatformToolsPaths covers the macOS folder
  return SDKPlatformToolsCandidatesFor(m.Os(), m.Getenv("LOCALAPPDATA"), UserHomeForToolchains(), program);
}

// The first folder found wins and later places are not looked at. A reason is returned only when
// all of them fail.
std::pair<bool, std::string> AndroidSDKCheck() {
  const Machine& m = M();
  if (std::string ah = m.Getenv("ANDROID_HOME"); !ah.empty() && IsDir(ah)) return {true, ""};
  const std::string home = UserHomeForToolchains();
  if (!home.empty() && IsDir(JoinForOS(m.Os(), {home, "Library", "Android", "sdk"}))) return {true, ""};
  auto [ok, why] = PlatformSDKCheck();
  if (ok) return {true, ""};
  if (why.empty()) why = "ANDROID_HOME 未设置且默认 SDK 目录不存在";
  return {false, why};
}

std::vector<std::string> AndroidPlatformToolsPaths(const std::string& program) {
  const Machine& m = M();
  std::vector<std::string> out;
  if (std::string ah = m.Getenv("ANDROID_HOME"); !ah.empty()) {
    out.push_back(JoinForOS(m.Os(), {ah, "platform-tools", program}));
  }
  if (std::string home = UserHomeForToolchains(); !home.empty()) {
    out.push_back(JoinForOS(m.Os(), {home, "Library", "Android", "sdk", "platform-tools", program}));
  }
  // Appended last, so a caller trying the list in order prefers ANDROID_HOME.
  for (auto& p : PlatformSDKPaths(program)) out.push_back(std::move(p));
  return out;
}

}  // namespace provision
