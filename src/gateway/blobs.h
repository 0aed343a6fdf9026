// Content-addressed blobs on the gateway, and the upload of a task's
// viewable artifacts (documents, images, packages) so that the phone can
// open them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "gateway/client.h"
#include "platform/os.h"
#include "vocab/blob_records.h"
#include "vocab/change_set.h"

namespace gateway {

class HttpBlobs : public vocab::BlobStore {
 public:
  explicit HttpBlobs(Client& c) : c_(c) {}
  // GET with transport retry (no overall budget); 404 is ErrBlobMissing.
  base::Result<std::string> GetBlob(const platform::CancelToken& ctx, const std::string& key) override;
  // POST of the bytes as application/octet-stream; no retry.
  base::Error PutBlob(const platform::CancelToken& ctx, const std::string& key, std::string_view bytes) override;

 private:
  base::Result<std::string> GetBlobOnce(const Ctx& ctx, const std::string& key);
  Client& c_;
};

inline constexpr int64_t kTextArtifactLimit = 512 * 1024;
inline constexpr int64_t kBinaryArtifactLimit = 6144 * 1024;

// The lower-cased extension, dot included: the text from the last "." when
// no "/" or "\" follows it; empty when there is none.
std::string ArtifactExtension(std::string_view path);
bool IsViewableArtifact(std::string_view path);
bool IsBinaryViewableArtifact(std::string_view path);
// 6 MiB for binary-viewable extensions, 512 KiB otherwise.
int64_t ArtifactSizeLimit(std::string_view path);

// The entry's path cleaned lexically, relative to the working folder ("/"
// separated; "\\" separates too on Windows). False when it climbs out.
bool ArtifactRelPath(std::string_view path, platform::Os os, std::string* out);

// Files a Runtime writes into the working folder by itself; the rules
// belong to the Runtime layer, whose caller passes them. Empty test:
// nothing is scaffolding; empty note: DefaultScaffoldNote.
struct ScaffoldRules {
  std::function<bool(std::string_view path, std::string_view kind)> is_scaffold;
  std::function<std::string(std::string_view kind)> note;
};
std::string DefaultScaffoldNote(std::string_view kind);

// Uploads every viewable file of the change set as a blob and records its
// hash, size and time in the entry, or a note why it was not uploaded (a
// Runtime's scaffolding is noted as such, not uploaded). Only regular files
// inside the working folder's real root are read, and never more than the
// size limit plus one byte. Returns the upload count.
int UploadArtifacts(const platform::CancelToken& ctx, vocab::BlobStore* store, const std::string& workdir,
                    std::string_view runtime_kind, vocab::ChangeSet* changes, std::ostream& out,
                    const ScaffoldRules& scaffold = {});

}  // namespace gateway
