/*
 * Stores copies of blobs in a map, with each method holding the one mutex throughout.
 */
#include "filesync/mem_blobs.h"

namespace filesync {

base::Result<std::string> MemBlobs::GetBlob(const platform::CancelToken&, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return vocab::ErrBlobMissing();
  // The result is copied from the entry before the lock is released, so a concurrent put cannot
  // change it midway.
  return it->second;
}

base::Error MemBlobs::PutBlob(const platform::CancelToken&, const std::string& key, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  m_[key] = std::string(bytes);
  return {};
}

std::size_t MemBlobs::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return m_.size();
}

}  // namespace filesync
