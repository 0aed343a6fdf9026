// Installing one pinned toolchain archive under the managed root so that
// its executables end up in <root>/<tool>/bin: download through an injected
// fetcher, check the SHA-256 of the whole archive, extract into a private
// staging folder, land with a rename, and run the tool once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/cancel.h"
#include "provision/extract.h"
#include "provision/manifest.h"

namespace provision {

// Receives the archive's bytes from a fetcher.
class FetchSink {
 public:
  virtual ~FetchSink() = default;
  // The answer arrived and its body follows; `announced` is its length, or
  // -1 when the answer did not say.
  virtual base::Error Begin(int64_t announced) = 0;
  virtual base::Error Write(std::string_view bytes) = 0;
};
// Fetches an https address into the sink. An error before Begin means the
// download did not start; after it, that it broke off.
using ArtifactFetcher = std::function<base::Error(const platform::CancelToken& ctx, const std::string& url,
                                                  FetchSink& sink)>;

// Replaces the module fetcher (the program installs its HTTP fetcher at
// start-up). Without one every download fails with a fixed text.
void SetArtifactFetcher(ArtifactFetcher f);
ArtifactFetcher ModuleArtifactFetcher();

struct ManagedInstallResult {
  std::string Tool;
  std::string Version;
  std::string BinDir;
  int64_t Bytes = 0;
  std::chrono::nanoseconds Elapsed{0};
  std::string SHA256;
};

struct ManagedInstallLimits {
  int64_t maxDownloadBytes = int64_t(2) << 30;
  ExtractLimits extract;
};

// An empty root means ManagedToolchainsRoot(); no fetcher, the module one.
std::pair<ManagedInstallResult, base::Error> InstallManagedToolchain(const platform::CancelToken& ctx,
                                                                     const std::string& root,
                                                                     const ArtifactFetcher& fetcher,
                                                                     const ToolchainRelease& release,
                                                                     const ToolchainArtifact& artifact,
                                                                     const ManagedInstallLimits& limits = {});

// (runs, present) of an installed copy in the bin folder.
std::pair<bool, bool> ManagedInstallUsable(const std::string& tool, const std::string& binFolder);
// Renames a broken tool folder to <folder>.broken-<UTC stamp>; "" and no
// error when the folder is not there.
base::Result<std::string> SetAsideBrokenToolchain(const std::string& toolFolder);

// The HTTP fetcher: GET with the User-Agent "marrowbay-vantrel/toolchain",
// https only (redirects included), at most 10 minutes, 200 only; a body
// longer or shorter than its announced length is an error. `caFile` adds a
// trusted certificate authority (tests).
ArtifactFetcher MakeHttpArtifactFetcher(std::string caFile = {});

struct FetchPolicy {
  std::string caFile;  // an added certificate authority (tests)
  // Follow a redirect only to the host the first address names (the lists
  // of published sums: what they say is the trust anchor).
  bool sameHostOnly = false;
  // Bytes received so far and the announced total (0 when unknown), called
  // from the transfer's thread while the body arrives.
  std::function<void(int64_t got, int64_t total)> progress;
};
ArtifactFetcher MakeHttpArtifactFetcher(FetchPolicy policy);

}  // namespace provision
