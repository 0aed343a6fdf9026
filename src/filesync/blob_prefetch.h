// The contents a restore will write, fetched ahead of it on several
// threads and checked against their keys as they come, so that the
// round trips to the store and the hashing overlap; the restore takes them
// one by one in its own order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/cancel.h"
#include "vocab/blob_records.h"

namespace filesync {

struct FetchedBlob {
  base::Result<std::string> bytes = std::string();
  bool matches_key = false;  // the bytes hash to the key asked for
};

class BlobPrefetch {
 public:
  // Fetches `keys` in order; at most `ahead_bytes` of declared sizes (and
  // never fewer than one blob) are held beyond the one taken last.
  struct Want {
    std::string key;
    int64_t size = 0;                  // declared
    vocab::BlobStore* from = nullptr;  // the prefetch's own store when none
  };
  BlobPrefetch(const platform::CancelToken& ctx, vocab::BlobStore* store, std::vector<Want> wants, int workers = 4,
               int64_t ahead_bytes = 32 << 20);
  ~BlobPrefetch();
  BlobPrefetch(const BlobPrefetch&) = delete;
  BlobPrefetch& operator=(const BlobPrefetch&) = delete;

  // The i-th blob, waiting for it; each is taken once, in order.
  FetchedBlob Take(std::size_t i);

 private:
  void Work();
  bool RoomFor(std::size_t i) const;

  const platform::CancelToken& ctx_;
  vocab::BlobStore* store_;
  const std::vector<Want> wants_;
  const int64_t ahead_bytes_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<FetchedBlob>> done_;
  std::size_t next_ = 0;   // the next blob to fetch
  std::size_t taken_ = 0;  // blobs taken so far
  int64_t ahead_ = 0;      // declared bytes fetched or being fetched, not yet taken
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace filesync
