// Where the peer tests find the real coding-agent programs that
// npm-cache.sh installed. A test starts with VT_PEER_REQUIRE_NPM(), which
// skips it, with the reason, when the cache is not ready (registry
// unreachable, node missing, or the test run outside CTest).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace peer {

// The cache folder, or "" when VT_PEER_NPM is not set.
inline std::string CacheDir() {
  const char* v = std::getenv("VT_PEER_NPM");
  return v ? std::string(v) : std::string();
}

inline std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty when the programs are installed; otherwise why they are not.
inline std::string NotReadyReason() {
  const std::string dir = CacheDir();
  if (dir.empty()) return "VT_PEER_NPM is not set (run through ctest -L peer)";
  std::ifstream ready(dir + "/ready");
  if (ready) return "";
  std::string why = ReadSmallFile(dir + "/skipped");
  if (!why.empty()) return why;
  return "the npm cache at " + dir + " is not ready";
}

// The folder of the installed programs' launchers.
inline std::string BinDir() { return CacheDir() + "/node_modules/.bin"; }

// The installed version of an npm package, from the "ready" mark ("" if absent).
inline std::string PackageVersion(const std::string& package) {
  std::istringstream in(ReadSmallFile(CacheDir() + "/ready"));
  std::string name, version;
  while (in >> name >> version) {
    if (name == package) return version;
  }
  return "";
}

// The settings a program of the test needs to reach the npm registry from
// this machine (the certificate bundle of a proxy that inspects TLS, the
// proxy itself), copied from the test's environment into a child
// environment that was built from scratch. Without them npm run with a
// prefix of its own no longer finds the machine-wide npmrc that names the
// certificate bundle.
inline void AddNetworkEnv(std::vector<std::string>& env) {
  static const char* const kNames[] = {
      "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR", "npm_config_cafile",
      "npm_config_registry", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
      "http_proxy", "NO_PROXY", "no_proxy"};
  for (const char* name : kNames) {
    if (const char* v = std::getenv(name); v && *v) env.push_back(std::string(name) + "=" + v);
  }
}

// A child npm that installs globally under `prefix`, from the shared peer
// cache when it can, and reaches the registry as this machine does.
inline void AddNpmInstallEnv(std::vector<std::string>& env, const std::string& prefix) {
  env.push_back("npm_config_prefix=" + prefix);
  env.push_back("npm_config_cache=" + CacheDir() + "/.npm");
  env.push_back("npm_config_prefer_offline=true");
  env.push_back("npm_config_audit=false");
  env.push_back("npm_config_fund=false");
  AddNetworkEnv(env);
}

}  // namespace peer

#define VT_PEER_REQUIRE_NPM()                                       \
  do {                                                              \
    const std::string vt_peer_why = ::peer::NotReadyReason();       \
    if (!vt_peer_why.empty()) GTEST_SKIP() << "peer test skipped: " << vt_peer_why; \
  } while (0)
