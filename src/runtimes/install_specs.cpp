/*
 * Builds the install and uninstall advice for a Runtime. A catalogue recipe becomes an
 * InstallSpec; that spec, the executable PATH selects and npm's global folder then decide whether
 * an uninstall command is offered, and a refusal carries its reason in UninstallWhy. UninstallFor
 * gets the folder from NpmGlobalBin, which hands the real environment and a real npm process to
 * NpmGlobalBinWith. UninstallForIn and NpmGlobalBinWith take such facts as arguments, so they can
 * be run without npm.
 */
#include "runtimes/install_specs.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include <thread>

#include "platform/process.h"
#include "runtimes/registry.h"
#include "runtimes/trim.h"

namespace runtimes {
namespace {

bool IsSep(char c, platform::Os os) { return c == '/' || (os == platform::Os::kWindows && c == '\\'); }

// Whether `path` is `dir` itself or lies below it, comparing whole path
// elements: /usr/local/bin2/claude is not under /usr/local/bin.
bool UnderFolder(std::string_view path, std::string_view dir, platform::Os os) {
  while (dir.size() > 1 && IsSep(dir.back(), os)) dir.remove_suffix(1);
  if (dir.empty() || path.substr(0, dir.size()) != dir) return false;
  if (path.size() == dir.size()) return true;
  // The path is longer than dir here, so the index is in range. The first test serves a dir that
  // is itself a root: with "/" and "/usr" the separator is already part of the matched prefix.
  return IsSep(dir.back(), os) || IsSep(path[dir.size()], os);
}

}  // namespace

std::string NpmPackagePagePrefix() { return "https://www.npmjs.com/package/"; }

InstallSpec RuntimeInstallSpecFor(std::string_view kind, const RuntimeInstallRecipeLookup& lookup) {
  std::optional<RuntimeInstallRecipe> recipe;
  // Calling an empty std::function would throw; without a lookup the kind counts as missing from
  // the catalogue.
  if (lookup) recipe = lookup(kind);
  InstallSpec s;
  if (!recipe) {
    s.InstallWhy = "zovadu1 的 Runtime 安装目录里没有 " + std::string(kind) +
                   " 这一家 —— 注册表里多了一家 Runtime，安装目录还没跟上。";
    return s;
  }
  s.InstallWhy = recipe->Why;
  if (!recipe->Package.empty()) {
    s.InstallSupported = true;
    s.InstallMethod = "npm";
    s.InstallPackage = recipe->Package;
    s.InstallSource = NpmPackagePagePrefix() + recipe->Package;
  }
  return s;
}

nlohmann::ordered_json UninstallSpecToJson(const UninstallSpec& s) {
  nlohmann::ordered_json j;
  j["uninstall_supported"] = s.UninstallSupported;
  if (!s.UninstallMethod.empty()) j["uninstall_method"] = s.UninstallMethod;
  if (!s.UninstallPackage.empty()) j["uninstall_package"] = s.UninstallPackage;
  if (!s.UninstallWhy.empty()) j["uninstall_why"] = s.UninstallWhy;
  return j;
}

UninstallSpec UninstallForIn(const InstallSpec& spec, std::string_view path, std::string_view npmBin,
                             platform::Os os) {
  UninstallSpec u;
  if (path.empty()) {
    u.UninstallWhy = "这台机器上没探到它的可执行文件，说不出该卸哪一个。";
    return u;
  }
  if (spec.InstallMethod != "npm" || spec.InstallPackage.empty()) {
    u.UninstallWhy = "只有 npm 装的那些说得出卸法；这一家的装法是 " +
                     (spec.InstallMethod.empty() ? std::string("（说不出来）") : spec.InstallMethod) +
                     "，卸载命令我们说不出来。";
    return u;
  }
  // An unknown npm folder is refused like a path outside it, since the uninstall could then leave
  // the selected copy in place.
  if (npmBin.empty() || !UnderFolder(path, npmBin, os)) {
    u.UninstallWhy = "契约里这家是个 npm 包（" + spec.InstallPackage + "），但这台机器上真正被 PATH 选中的是 " +
                     std::string(path) +
                     " —— 不在 npm 的全局目录下。对它跑 `npm uninstall -g` 卸不掉这一个，"
                     "而屏幕上会说已卸载。所以这里留空。";
    return u;
  }
  u.UninstallSupported = true;
  u.UninstallMethod = "npm";
  u.UninstallPackage = spec.InstallPackage;
  u.UninstallWhy = "这台机器上 PATH 选中的是 " + std::string(path) + "，就在 npm 的全局目录下（" + std::string(npmBin) +
                   "），所以 `npm uninstall -g " + spec.InstallPackage + "` 卸掉的正是这一个。";
  return u;
}

UninstallSpec UninstallFor(const InstallSpec& spec, std::string_view path) {
  // npm is only asked when the answer can matter.
  if (path.empty() || spec.InstallMethod != "npm" || spec.InstallPackage.empty()) {
    // The empty folder is not looked at: UninstallForIn returns on these same conditions first.
    return UninstallForIn(spec, path, {});
  }
  return UninstallForIn(spec, path, NpmGlobalBin());
}

std::string NpmGlobalBinWith(const std::function<std::optional<std::string>(const char*)>& getenv,
                             const NpmQuery& npm, platform::Os os) {
  if (auto v = getenv("MARROWBAY_NPM_BIN"); v && !v->empty()) return *v;
  if (auto out = npm({"bin", "-g"})) {
    std::string bin = TrimWs(*out);
    if (!bin.empty()) return bin;
  }
  if (auto out = npm({"prefix", "-g"})) {
    std::string prefix = TrimWs(*out);
    if (!prefix.empty()) {
      if (os == platform::Os::kWindows) return prefix;
      // Keeps the separator from doubling: "/" gives "/bin" and "/usr/local" gives
      // "/usr/local/bin".
      if (prefix.back() != '/') prefix.push_back('/');
      return prefix + "bin";
    }
  }
  return {};
}

std::string NpmGlobalBin() {
  auto getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  auto npm = [](const std::vector<std::string>& args) -> std::optional<std::string> {
    // Standard output only: npm prints its warnings on standard error.
    platform::ProcessSpec spec;
    spec.program = "npm";
    spec.args = args;
    spec.out = platform::Stdio::Pipe();
    spec.hide_window = true;
    auto started = platform::StartProcess(spec);
    if (!started.ok()) return std::nullopt;
    auto proc = std::move(started).value();
    auto out = proc->TakeStdout();
    std::string collected;
    // Reading on its own thread keeps npm from blocking on a full pipe and lets the ten-second
    // limit below run while the pipe is still open.
    std::thread reader([&] {
      auto all = platform::ReadAll(*out);
      if (all.ok()) collected = std::move(*all);
    });
    auto st = proc->WaitFor(std::chrono::seconds(10));
    // Must come before the join: a process still holding the writing end of the pipe would keep
    // the reader waiting.
    if (!st.ok() || !*st) proc->KillTree(std::chrono::milliseconds(200));
    reader.join();
    // A failed wait, a timeout and an unsuccessful exit all give none, so what a failing npm
    // printed is not taken for a folder. collected needs no lock because it is read after the
    // join.
    if (!st.ok() || !*st || !(**st).ok()) return std::nullopt;
    return collected;
  };
  return NpmGlobalBinWith(getenv, npm);
}

}  // namespace runtimes
