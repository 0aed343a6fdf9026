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
  // The answer arrived and its body follows; `announced` is the length of
  // what follows, or -1 when the answer did not say.
  virtual base::Error Begin(int64_t announced) = 0;
  virtual base::Error Write(std::string_view bytes) = 0;
  // Bytes of the body the sink already holds from an earlier download that
  // broke off: the fetcher asks for the rest only (0: the whole body).
  virtual int64_t Held() const { return 0; }
  // The server sends the whole body instead of the rest: drop what is held
  // (called before Begin).
  virtual base::Error Rewind() { return {}; }
};
// Fetches an https address into the sink. An error before Begin means the
// download did not start; after it, that it broke off. When the sink holds
// part of the body, only the rest is asked for (a range request); a server
// that sends the whole body again rewinds the sink first.
using ArtifactFetcher = std::function<base::Error(const platform::CancelToken& ctx, const std::string& url,
                                                  FetchSink& sink)>;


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

// An empty root means ManagedToolchainsRoot(); without a fetcher every
// download fails with a fixed text.
// A download that breaks off (the connection, a cancel) keeps what arrived in
// <root>/.partial-<tool>-<key>, the key naming the address and the pin; the
// next install of the same artifact asks for the rest only, and the pin is
// checked on the whole file. Any other failure, or an install of another
// artifact of the tool, removes it.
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
// https only (redirects included), at most 10 minutes, 200 only (206 to a
// range request whose answer starts where asked); a body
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
