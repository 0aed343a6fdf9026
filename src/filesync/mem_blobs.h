// A blob store in memory, for collections whose contents must be hashed and
// planned but sent nowhere, and for tests.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "vocab/blob_records.h"

namespace filesync {

class MemBlobs : public vocab::BlobStore {
 public:
  base::Result<std::string> GetBlob(const platform::CancelToken& ctx, const std::string& key) override;
  // Keeps a copy; a later put under the same key replaces it. Never fails.
  base::Error PutBlob(const platform::CancelToken& ctx, const std::string& key, std::string_view bytes) override;
  std::size_t Len() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> m_;
};

}  // namespace filesync
