// Keeps the executor connected when the machine changes networks: counts
// polling rounds that failed on transport, advises the user, and switches to
// a working address of the same gateway (from config.json or found on the
// network) only after that gateway has accepted the workspace's token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "gateway/client.h"
#include "gateway/health.h"

namespace gateway {

// MARROWBAY_API non-blank, or an --api / -api word (with or without
// "=value") among the command-line words after the program name.
bool ApiWasPinned(const std::vector<std::string>& args);

// The "api" member of config.json (untrimmed); empty when unreadable.
std::string ReadConfigAPI();
// How the archive file of a workspace learns its new address (workspace
// id, address); it lives in the workspace layer. Empty: the archive is
// left as it is.
using ArchivedApiSync = std::function<void(const std::string& workspace, const std::string& address)>;
// Stores the address as "api" in config.json, keeping the other members,
// then hands it to `sync` for the workspace the file names.
base::Error WriteConfigAPI(const std::string& address, const ArchivedApiSync& sync);

class ConnManager {
 public:
  // `sync_archived`: how the workspace's archive file follows a switch of
  // address (see WriteConfigAPI).
  ConnManager(Client& client, bool pinned, std::string prog_name, ArchivedApiSync sync_archived = {});

  void EnsureReachable(const platform::CancelToken& ctx);
  void OnSuccess();
  void OnFailure(const platform::CancelToken& ctx, const base::Error& err);
  void Advise(const base::Error& err);
  bool Recover(const platform::CancelToken& ctx);

  int fails() const { return fails_; }

  // Replaceable for tests.
  std::function<base::Result<std::string>(const platform::CancelToken&)> resolve;
  std::function<bool(const platform::CancelToken&, const std::string&)> probe;
  std::function<TokenVerdict(const platform::CancelToken&, const std::string&, const GatewayIdentity&)> verify;
  std::function<std::string()> read_api;
  std::function<base::Error(const std::string&)> write_api;
  std::function<std::chrono::steady_clock::time_point()> now;

 private:
  GatewayIdentity Identity() const;
  // The token check of an address about to be adopted; prints why not.
  bool TokenAllowsSwitch(const platform::CancelToken& ctx, const std::string& address);
  void Switch(const std::string& address);

  Client& client_;
  bool pinned_;
  std::string prog_;
  int fails_ = 0;
  std::optional<std::chrono::steady_clock::time_point> told_at_;
};

}  // namespace gateway
