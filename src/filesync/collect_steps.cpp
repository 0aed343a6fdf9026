#include "filesync/collect_steps.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace filesync {
namespace {

// Files collected ahead of the one the result takes next: enough to keep
// every thread busy, few enough that little is sent past a stop.
constexpr std::size_t kAhead = 64;

int DefaultCollectors() {
  const unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 1u, 4u));
}

struct Collected1 {
  std::optional<base::Result<vocab::FileEntry>> entry;
  FileScanResult part;  // what collecting this file recorded beside its entry
};

// The files of the steps, taken by several threads in order and handed to
// the merge one after another.
class Collectors {
 public:
  Collectors(const platform::CancelToken& ctx, const platform::Beneath& root, const CollectOptions& opts,
             vocab::BlobStore* store, std::vector<const vocab::FileEntry*> files)
      : ctx_(ctx), root_(root), opts_(opts), store_(store), files_(std::move(files)), done_(files_.size()) {}

  void Start(int workers) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(workers), files_.size());
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }

  // The i-th file's outcome, once collected.
  Collected1 Take(std::size_t i) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return done_[i].entry.has_value(); });
    taken_ = i + 1;
    cv_.notify_all();
    return std::move(done_[i]);
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || next_ >= files_.size() || next_ < taken_ + kAhead; });
        if (stop_ || next_ >= files_.size()) return;
        i = next_++;
      }
      Collected1 c;
      if (base::Error e = ctx_.Err()) {
        c.entry = e;
      } else {
        c.entry = CollectEntry(ctx_, root_, files_[i]->path, files_[i]->status, opts_, store_, &c.part);
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        done_[i] = std::move(c);
      }
      cv_.notify_all();
    }
  }

  const platform::CancelToken& ctx_;
  const platform::Beneath& root_;
  const CollectOptions& opts_;
  vocab::BlobStore* store_;
  const std::vector<const vocab::FileEntry*> files_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Collected1> done_;
  std::size_t next_ = 0;
  std::size_t taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

bool AtLimits(const CollectOptions& opts, const FileScanResult& r) {
  return static_cast<int64_t>(r.entries.size()) >= opts.MaxFiles || r.total_bytes >= opts.MaxTotalBytes;
}

}  // namespace

bool WalkSteps::ExcludedForName(const std::string& rel, bool is_dir) {
  FileScanResult r;
  if (!filesync::ExcludedForName(rel, is_dir, &r)) return false;
  for (auto& x : r.excluded) Exclude(std::move(x));
  return true;
}

bool WalkSteps::ExcludedByRules(const CollectOptions& opts, const std::string& rel, const std::string& abs,
                                bool is_dir, int64_t size) {
  FileScanResult r;
  if (!filesync::ExcludedByRules(opts, rel, abs, is_dir, size, &r)) return false;
  for (auto& x : r.excluded) Exclude(std::move(x));
  return true;
}

base::Error CollectSteps(const platform::CancelToken& ctx, const platform::Beneath& root, const WalkSteps& steps,
                         const CollectOptions& opts, vocab::BlobStore* store, FileScanResult* result, int workers) {
  std::vector<const vocab::FileEntry*> files;
  for (const auto& s : steps.steps()) {
    if (s.kind == WalkStep::Kind::kCollect) files.push_back(&s.entry);
  }
  Collectors collectors(ctx, root, opts, store, std::move(files));
  collectors.Start(workers > 0 ? workers : DefaultCollectors());
  std::set<std::string> listed;
  std::size_t file = 0;
  base::Error err;
  bool stopped = false;
  for (const auto& s : steps.steps()) {
    if (base::Error c = ctx.Err()) {
      err = c;
      break;
    }
    if (s.kind == WalkStep::Kind::kLimits) {
      if (!AtLimits(opts, *result)) continue;
      stopped = true;
      break;
    }
    if (s.kind == WalkStep::Kind::kExcluded) {
      result->excluded.push_back(s.excluded);
      continue;
    }
    if (s.kind == WalkStep::Kind::kEntry) {
      if (!listed.insert(s.entry.path).second) continue;
      result->total_bytes += s.entry.size;
      result->entries.push_back(s.entry);
      continue;
    }
    Collected1 c = collectors.Take(file++);
    for (auto& x : c.part.excluded) result->excluded.push_back(std::move(x));
    result->oversized += c.part.oversized;
    result->chunked += c.part.chunked;
    base::Result<vocab::FileEntry>& entry = *c.entry;
    if (entry.ok()) {
      if (!listed.insert(entry->path).second) continue;
      result->total_bytes += entry->size;
      result->entries.push_back(std::move(*entry));
    } else if (!IsExcludedByContent(entry.error())) {
      if (base::Error cancelled = ctx.Err()) {
        err = cancelled;
        break;
      }
      result->excluded.push_back({s.entry.path, std::string(kRuleUnreadable), entry.error().message(), ""});
    }
  }
  collectors.Stop();
  if (!err && (stopped || steps.cut())) result->truncated = true;
  return err;
}

}  // namespace filesync
