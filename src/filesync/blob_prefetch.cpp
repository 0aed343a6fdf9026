/*
 * Worker threads claim blobs in order, fetch and hash them, and park each result in its slot until
 * Take collects it. One mutex guards the slots and counters, and one condition variable wakes both
 * sides.
 */
#include "filesync/blob_prefetch.h"

#include <algorithm>

namespace filesync {

BlobPrefetch::BlobPrefetch(const platform::CancelToken& ctx, vocab::BlobStore* store, std::vector<Want> wants,
                           int workers, int64_t ahead_bytes)
    : ctx_(ctx), store_(store), wants_(std::move(wants)), ahead_bytes_(ahead_bytes), done_(wants_.size()) {
  // Zero or fewer workers count as one, and there are no more threads than blobs.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), wants_.size());
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

BlobPrefetch::~BlobPrefetch() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// The next blob may start: it is the one the restore waits for, or the
// declared bytes ahead stay within the bound.
bool BlobPrefetch::RoomFor(std::size_t i) const {
  // The first test lets a blob larger than the bound through; otherwise Take would wait for it
  // forever. With a bound of 10 and sizes 6 and 6, the second waits until the first is taken.
  return i == taken_ || ahead_ + std::max<int64_t>(wants_[i].size, 0) <= ahead_bytes_;
}

void BlobPrefetch::Work() {
  for (;;) {
    std::size_t i;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stop_ || next_ >= wants_.size() || RoomFor(next_); });
      if (stop_ || next_ >= wants_.size()) return;
      i = next_++;
      ahead_ += std::max<int64_t>(wants_[i].size, 0);
    }
    FetchedBlob got;
    vocab::BlobStore* from = wants_[i].from != nullptr ? wants_[i].from : store_;
    // Runs without the lock, so that fetches and hashing overlap.
    got.bytes = from->GetBlob(ctx_, wants_[i].key);
    if (got.bytes.ok()) got.matches_key = vocab::ContentHash(*got.bytes) == wants_[i].key;
    {
      std::lock_guard<std::mutex> l(mu_);
      done_[i] = std::move(got);
    }
    cv_.notify_all();
  }
}

FetchedBlob BlobPrefetch::Take(std::size_t i) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return done_[i].has_value(); });
  FetchedBlob out = std::move(*done_[i]);
  done_[i].reset();
  taken_ = i + 1;
  ahead_ -= std::max<int64_t>(wants_[i].size, 0);
  cv_.notify_all();
  return out;
}

}  // namespace filesync
