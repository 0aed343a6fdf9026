#include "vocab/credential_roots.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vocab/config_roots.h"
#include "vocab/credentials.h"
#include "vocab/scope.h"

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

bool Under(std::string_view path, bool write) {
  std::string c = CanonicalPath(path);
  if (c.empty()) return false;
  for (const auto& root : CanonicalRoots(write)) {
    if (c == root || PathUnder(root, c)) return true;
  }
  return false;
}

}  // namespace

bool UnderCredentialDenyRoot(std::string_view path) { return Under(path, false); }
bool UnderCredentialWriteDenyRoot(std::string_view path) { return Under(path, true); }

}  // namespace vocab
