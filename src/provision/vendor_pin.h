// The SHA-256 a managed archive must match when the built-in pin is not
// filled in: the vendor's own published sum for exactly that file, read over
// https from the vendor host the manifest names, then recorded beside the
// managed toolchains so that a later install of the same archive must match
// what was accepted the first time. A filled built-in pin always wins.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/cancel.h"
#include "provision/manifest.h"
#include "provision/toolchain_install.h"

namespace provision {

// The built-in placeholder of a pin that is not filled in yet.
bool PinUnfilled(std::string_view sha256);

// Where the vendor publishes the sum of the tool's archive at `url`: Node's
// SHASUMS256.txt beside the archives, Go's download list, the .sha256.txt
// beside each Temurin asset, the .sha256 beside the Gradle distribution.
base::Result<std::string> VendorSumListURL(const std::string& tool, const std::string& url);
// The sum of the archive `url` names, read from the vendor's list.
base::Result<std::string> SumFromVendorList(const std::string& tool, const std::string& url, std::string_view list);

// The sums accepted by earlier installs, by archive address, in
// <root>/.vendor-sums.json.
std::string RecordedVendorSum(const std::string& root, const std::string& url);
base::Error RecordVendorSum(const std::string& root, const std::string& url, const std::string& sha256);

struct ResolvedPin {
  ToolchainArtifact artifact;  // with the pin the install must match
  std::string source;          // "builtin", "recorded" or the list's address
};
// The built-in pin when filled; else the recorded sum; else the vendor's.
// `sums` fetches the vendor list (it should refuse to leave the host).
base::Result<ResolvedPin> ResolveArtifactPin(const platform::CancelToken& ctx, const std::string& root,
                                             const ArtifactFetcher& sums, const ToolchainRelease& release,
                                             const ToolchainArtifact& artifact);

// Resolves the pin, installs, and records a vendor's sum that the archive
// matched. An empty root is the managed root; without a fetcher its reads
// fail with a fixed text.
std::pair<ManagedInstallResult, base::Error> InstallPinnedToolchain(
    const platform::CancelToken& ctx, const std::string& root, const ArtifactFetcher& archives,
    const ArtifactFetcher& sums, const ToolchainRelease& release, const ToolchainArtifact& artifact,
    const ManagedInstallLimits& limits = {});

}  // namespace provision
