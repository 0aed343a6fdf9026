// `vantrel toolchain`: the managed toolchains from a terminal. Which pinned
// toolchains exist and what state each is in here, the manifest itself, and
// the install of one toolchain at the user's explicit request.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "front/config.h"
#include "front/io.h"
#include "gateway/transport.h"
#include "provision/manifest.h"
#include "provision/records.h"
#include "provision/toolchain_install.h"

namespace envcmd {

// What the command reads of the machine and the network; the program fills
// it with the real ones, tests with their own.
struct ToolchainServices {
  std::string os, arch;  // the platform the archives are chosen for
  std::string root;      // the managed root; "" is the default one
  // The downloads of archives and of the vendors' sum lists; null archives
  // with `progress`: a fetcher that shows it is made per download.
  provision::ArtifactFetcher archives, sums;
  // The gateway address, workspace, token and device configured on this
  // machine (config.json, the MARROWBAY_* variables over it); empty when none.
  std::function<std::vector<std::string>()> gatewayIdentity;
  // One GET of the gateway's manifest with the given headers.
  std::function<base::Result<gateway::HttpResponse>(const std::string& url,
                                                    const std::vector<std::pair<std::string, std::string>>& headers)>
      get;
  std::function<provision::EnvStatus(std::string_view tool)> probe;
  // The manifest built into the program (the only source of addresses and
  // pins an install uses).
  std::function<provision::ToolchainManifest()> builtin;
  // Download progress (bytes so far, announced total); may be empty.
  std::function<void(int64_t, int64_t)> progress;
};
// `taken`: what the program took out of its environment at start (the token).
// `archives`, `sums`: the program's download clients.
ToolchainServices DefaultToolchainServices(front::Io& io, const front::TakenEnv& taken,
                                           const provision::ArtifactFetcher& archives,
                                           const provision::ArtifactFetcher& sums);
// The configured gateway address, workspace, token and device, in that order.
std::vector<std::string> GatewayIdentity(const front::TakenEnv& taken);

struct ManifestChoice {
  provision::ToolchainManifest manifest;
  std::string label;  // where it came from, for the output
  bool fromGateway = false;
};
// The gateway's manifest when it is fetched over https with the workspace
// credentials and passes validation; else the built-in one. Never fails.
ManifestChoice ToolchainSource(const ToolchainServices& s);

base::Error RunToolchain(const std::vector<std::string>& words, front::Io& io, const ToolchainServices& s);

}  // namespace envcmd
