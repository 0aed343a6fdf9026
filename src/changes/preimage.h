// Snapshots of workspace files taken before a task changes them, kept in a
// private temporary folder for one task round. Background requests are
// served by a few worker threads behind a bounded queue; immediate requests
// (a file the Runtime is about to write) are copied on the caller's thread.
// Disk use is bounded by a per-file limit and a byte budget; files that
// change while being copied leave no snapshot. Sources are opened below the
// workspace without following links, and a snapshot is either complete or
// absent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace changes {

enum class PreimageKind : uint8_t { kNone = 0, kClone = 1, kLink = 2, kCopy = 3 };

struct Preimage {
  std::string file;  // absolute path inside the store's folder; empty when none
  PreimageKind kind = PreimageKind::kNone;
  int64_t size = 0;
  int64_t mtime = 0;  // ns
  bool ok() const { return !file.empty() && kind != PreimageKind::kNone; }
  // Usable, and the snapshot file still has exactly `size` bytes.
  bool fresh() const;
};

inline constexpr int64_t kPreimageMaxFile = 8388608;         // 8 MiB
inline constexpr int64_t kPreimageActorReserve = 33554432;   // 32 MiB
inline constexpr std::size_t kPreimageQueueSlots = 4096;

struct PreimageOptions {
  // Folder in which the store makes its own; the system's temporary folder
  // when empty.
  std::string temp_parent;
  int workers = 0;  // 0: the number of processors, clamped to 2..8
  // Cloning switched off; read from MARROWBAY_DIFF_NO_COW when absent.
  std::optional<bool> no_cow;
};

// "1", "true", "yes" or "on", byte for byte.
bool PreimageCoWDisabled(const char* value);

// One background snapshot request: `rel` below the workspace, filed under
// `key`, expected to have this size and modification time.
struct SnapRequest {
  std::string rel, key;
  int64_t size = 0, mtime = 0;
};

class PreimageStore {
 public:
  // `root` is the workspace folder that request paths are relative to.
  static std::shared_ptr<PreimageStore> New(int64_t copy_budget, std::string root, PreimageOptions opts = {});
  ~PreimageStore();
  PreimageStore(const PreimageStore&) = delete;
  PreimageStore& operator=(const PreimageStore&) = delete;

  void Enqueue(const std::string& rel, const std::string& key, int64_t size, int64_t mtime);
  // As Enqueue, but false (and nothing done) instead of waiting when the
  // queue is full.
  bool TryEnqueue(const std::string& rel, const std::string& key, int64_t size, int64_t mtime);
  // Takes requests from the front of `reqs` while the queue has room,
  // under one lock; returns how many were taken (done with or queued).
  std::size_t TryEnqueueSome(std::deque<SnapRequest>* reqs);
  void Seal();
  void Wait();
  Preimage SnapNow(const std::string& rel, const std::string& key, int64_t size, int64_t mtime);
  Preimage Get(const std::string& key);
  Preimage BaselineFor(const std::string& key);
  std::string Degraded();
  std::string Stats();
  void Close();
  // Waits until every queued background request has been served (the store
  // stays open). For tests and benchmarks.
  void WaitIdle();

  std::string Dir();
  int Workers() const { return workers_; }

 private:
  using Job = SnapRequest;
  PreimageStore(int64_t budget, std::string root, const PreimageOptions& opts);
  bool Admit(const std::string& rel, const std::string& key, int64_t size, int64_t mtime, bool wait);
  void Worker();
  Preimage Take(const Job& j, bool actor);
  Preimage RawSnap(platform::File& src, const std::string& dst, int64_t size, bool actor);
  bool IndependentOrDrop(const platform::File& src, const std::string& dst, PreimageKind kind);
  void PublishLocked(const std::string& key, const Preimage& p);

  const int64_t budget_;
  const std::string root_;
  const std::chrono::steady_clock::time_point started_;
  int workers_ = 2;

  std::mutex mu_;
  std::condition_variable cv_;  // queue space, queue items, inflight, running workers
  std::string dir_;
  bool sealed_ = false;
  bool closing_ = false;  // queued work left at close is dropped
  bool queueClosed_ = false;
  int inflight_ = 0;
  int running_ = 0;
  int busy_ = 0;  // jobs taken off the queue and not yet filed
  std::deque<Job> queue_;
  std::map<std::string, Preimage> done_;
  int64_t copied_ = 0;
  bool cloneKnown_ = false, cloneOK_ = false, noCoW_ = false;
  int64_t nClone_ = 0, nLink_ = 0, nCopy_ = 0, nTooBig_ = 0, nBudget_ = 0, nRaced_ = 0, nFail_ = 0, nQueued_ = 0,
          nNotIndep_ = 0;
  std::chrono::nanoseconds elapsed_{0};
  std::atomic<uint64_t> seq_{0};
  std::vector<std::thread> threads_;
  std::once_flag joinOnce_;
};

}  // namespace changes
