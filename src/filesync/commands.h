// `vantrel push` and `vantrel pull`: a workspace folder's working state
// goes to the gateway as a file manifest with its contents as blobs, and
// comes back in another folder, leaving alone every file both sides changed.
#pragma once

#include <ostream>
#include <set>
#include <string>

#include "base/error.h"
#include "filesync/baseline.h"
#include "filesync/collect.h"
#include "filesync/restore.h"
#include "front/config.h"
#include "front/io.h"
#include "platform/cancel.h"

namespace gateway {
class Client;
}

namespace filesync {

base::Error PushFiles(const platform::CancelToken& ctx, gateway::Client& client, const front::Config& cfg,
                      front::Io& io);
base::Error PullFiles(const platform::CancelToken& ctx, gateway::Client& client, const front::Config& cfg,
                      front::Io& io);

// The folder exists and is a folder.
base::Error MustDir(const std::string& folder);

// The push baseline and the note printed beside its kind.
struct ChosenBaseline {
  std::unique_ptr<FileBaseline> baseline;
  std::string note;
};
ChosenBaseline ChooseBaseline(const platform::CancelToken& ctx, vocab::BlobStore* blobs, const std::string& folder,
                              bool full, const CollectOptions& opts);

// The local side of a pull, collected only to be compared: nothing of it
// is uploaded.
struct PullLocal {
  Collected collected;
  std::set<std::string> unchanged;  // tracked files git lists no change for
  LocalState State() const { return LocalState{&collected.manifest, &collected.scan, &unchanged}; }
};
// Collects it through a baseline of the incoming manifest's kind; the
// warning that this folder cannot be compared that way goes to `out` first.
base::Result<PullLocal> CollectLocalSide(const platform::CancelToken& ctx, const vocab::FileManifestPayload& incoming,
                                         const std::string& folder, std::ostream& out);

// The notices printed after a push (empty when there is nothing to say).
std::string CredentialNotice(const FileScanResult& scan);
std::string OversizedNotice(const FileScanResult& scan);

}  // namespace filesync
