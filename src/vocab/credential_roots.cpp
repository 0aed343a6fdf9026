#include "vocab/credential_roots.h"
#include "vocab/credential_root_set.h"


#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/name_pattern.h"
#include "vocab/command_env.h"
#include "vocab/config_roots.h"
#include "vocab/credentials.h"
#include "vocab/scope.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

// The canonical roots depend on the home folder and on a moved configuration
// root; they are worked out once per such pair.
const std::vector<std::string>& CanonicalRoots(bool write) {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::string>> cache;
  std::string key = std::string(write ? "w" : "r") + '\0' + OsUserHome() + '\0' + ProcessGetenv(kConfigDirEnv);
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::vector<std::string> out;
  for (const auto& r : write ? CredentialDenyWriteRoots() : CredentialDenyRoots()) {
    std::string c = CanonicalPath(r);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return cache.emplace(std::move(key), std::move(out)).first->second;
}

// `path` equals one of the canonical `roots` or lies below one. Plain
// Linux paths are compared as they are, after cleaning `path` once; other
// forms (Windows-style, folded systems) go through PathUnder.
bool UnderAnyRoot(std::string_view path, const std::vector<std::string>& roots) {
  platform::Os os = platform::HostOs();
  bool plain = os != platform::Os::kWindows && os != platform::Os::kDarwin && !WinPathTokenish(path);
  std::string p;
  if (plain) {
    p = CleanPath(TrimBlank(path), platform::Os::kLinux);
    if (p.empty() || p == ".") plain = false;
  }
  for (const auto& root : roots) {
    if (path == root) return true;
    // A root without a backslash is never Windows-shaped when it starts with
    // "/"; the search for one is much cheaper than the full test.
    const bool win_root = !root.empty() && root.find('\\') != std::string::npos && WinPathTokenish(root);
    if (!plain || root.empty() || root[0] != '/' || win_root) {
      if (PathUnder(root, path)) return true;
      continue;
    }
    if (root.size() == 1) return p[0] == '/';
    if (p.size() >= root.size() && p.compare(0, root.size(), root) == 0 &&
        (p.size() == root.size() || p[root.size()] == '/' || root.back() == '/')) {
      return true;
    }
  }
  return false;
}

bool Under(std::string_view path, bool write) {
  std::string c = CanonicalPath(path);
  if (c.empty()) return false;
  return UnderAnyRoot(c, CanonicalRoots(write));
}

// Roots that stay readable to the programs that need them (so they are not
// read-deny roots: the tool reads its own login or registry settings) but
// that no command line may read: the docker client's configuration and
// contexts (TLS keys), rootless container storage, package managers'
// registry tokens.
constexpr std::string_view kCommandDenyRoots[] = {
    "~/.docker/config.json",     "~/.docker/contexts",           "~/Library/Keychains",
    "~/.local/share/containers", "~/.config/pip/pip.conf",       "~/.pip/pip.conf",
    "~/.config/pypoetry/auth.toml", "~/.yarnrc",                 "~/.yarnrc.yml",
    "~/.gem/credentials",        "~/.local/share/gem/credentials", "~/.nuget/NuGet/NuGet.Config",
    "~/.config/NuGet/NuGet.Config", "~/.composer/auth.json",     "~/.config/composer/auth.json",
    "~/.bundle/config",          "~/.pub-cache/credentials.json", "~/.config/dart/pub-credentials.json",
    "~/.sbt/.credentials",       "~/.ivy2/.credentials",         "~/.config/pnpm/rc"};

// Files named by pattern ("*" one element).
constexpr std::string_view kDenyPatterns[] = {
    "/etc/ssh/ssh_host_*_key", "/proc/*/environ", "/proc/*/mem", "/proc/*/cmdline",
    "/proc/*/task/*/environ", "/proc/*/task/*/mem", "/proc/*/task/*/cmdline"};
// Folders that hold those patterns.
constexpr std::string_view kPatternHolders[] = {"/etc/ssh", "/proc"};

const std::vector<std::string>& CommandDenyRoots() {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::string>> cache;
  std::string key = OsUserHome() + '\0' + ProcessGetenv(kConfigDirEnv);
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::vector<std::string> out = CanonicalRoots(false);
  for (auto r : kCommandDenyRoots) {
    std::string c = CanonicalPath(r);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return cache.emplace(std::move(key), std::move(out)).first->second;
}

// Base names of the .env files of the table ("**/.env", "**/.env.local", ...).
const std::vector<std::string>& EnvFileNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& row : CredentialPathTable()) {
      std::string_view g = row.deny_glob;
      if (g.substr(0, 3) == "**/" && g.find('*', 3) == std::string_view::npos) out.emplace_back(g.substr(3));
    }
    return out;
  }();
  return names;
}

}  // namespace

bool IsCredentialPath(std::string_view path) {
  if (path.empty()) return false;
  if (UnderAnyRoot(path, CommandDenyRoots())) return true;
  std::string p(path);
  for (auto pat : kDenyPatterns) {
    if (platform::PathPatternMatches(pat, p)) return true;
  }
  std::string_view base = path.substr(path.find_last_of('/') + 1);
  for (const auto& n : EnvFileNames()) {
    if (base == n) return true;
  }
  return false;
}

bool HoldsCredentials(std::string_view dir) {
  if (dir.empty()) return false;
  if (IsCredentialPath(dir)) return true;
  auto holds = [&](std::string_view root) {
    return dir == "/" || (root.size() > dir.size() && root.substr(0, dir.size()) == dir && root[dir.size()] == '/');
  };
  for (const auto& root : CommandDenyRoots()) {
    if (holds(root)) return true;
  }
  for (auto h : kPatternHolders) {
    if (dir == h || holds(h)) return true;
  }
  return false;
}

bool UnderCredentialDenyRoot(std::string_view path) { return Under(path, false); }
bool UnderCredentialWriteDenyRoot(std::string_view path) { return Under(path, true); }

std::vector<std::string> CanonicalCredentialRoots(bool write) { return CanonicalRoots(write); }

bool UnderCanonicalRoots(std::string_view canonical, const std::vector<std::string>& roots) {
  return !canonical.empty() && UnderAnyRoot(canonical, roots);
}

}  // namespace vocab
