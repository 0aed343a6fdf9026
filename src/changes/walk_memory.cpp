#include "changes/walk_memory.h"

#include <algorithm>
#include <system_error>

#include "changes/walk_memory_state.h"
#include "platform/dir_watch.h"
#include "platform/thread_rank.h"

namespace changes {

namespace {

// Entries kept for later tables at most, whatever the tree's size.
constexpr std::size_t kMostSpare = 1u << 18;

}  // namespace

WalkMemory::WalkMemory(FolderWatcher::MakeFn make, int64_t max_watches, bool arm_later)
    : watcher_(FolderWatcher::Start(max_watches, std::move(make))), armLater_(arm_later), s_(std::make_unique<State>()) {}

WalkMemory::~WalkMemory() {
  gone_ = true;
  {
    std::lock_guard<std::mutex> lock(armerMu_);
    stopping_ = true;
  }
  armerCv_.notify_all();
  if (armer_.joinable()) armer_.join();
}

void WalkMemory::ArmLater() {
  if (!armLater_) return;
  std::lock_guard<std::mutex> lock(armerMu_);
  if (stopping_) return;
  armWanted_ = true;
  if (!armer_.joinable()) {
    try {
      armer_ = std::thread([this] {
        // Behind the turns' own work when both want a core.
        platform::LowerThisThreadPriority();
        std::unique_lock<std::mutex> lock(armerMu_);
        for (;;) {
          armerCv_.wait(lock, [this] { return armWanted_ || stopping_; });
          if (stopping_) return;
          armWanted_ = false;
          lock.unlock();
          ArmWaitingFiles();
          lock.lock();
        }
      });
    } catch (const std::system_error&) {
      return;  // no thread now: the walks examine those files until one starts
    }
  }
  armerCv_.notify_one();
}

WalkMemory::Figures WalkMemory::Last() const {
  std::lock_guard<std::mutex> lock(figuresMu_);
  return figures_;
}

void WalkMemory::Forget() {
  std::lock_guard<std::mutex> lock(walking_);
  s_ = std::make_unique<State>();
  ++generation_;
}

void WalkMemory::Recycle(vocab::StampTable&& table) {
  if (table.empty()) return;
  int64_t files = 0;
  {
    std::lock_guard<std::mutex> lock(figuresMu_);
    files = figures_.files;
  }
  vocab::StampTable gone;  // freed outside the lock when not kept
  {
    std::lock_guard<std::mutex> lock(spareMu_);
    if (spareEntries_ + table.size() > std::min<std::size_t>(2 * static_cast<std::size_t>(files) + 1024, kMostSpare)) {
      gone = std::move(table);
    } else {
      spareEntries_ += table.size();
      spare_.push_back(std::move(table));
    }
  }
}

std::vector<vocab::StampTable> WalkMemory::TakeSpare() {
  std::lock_guard<std::mutex> lock(spareMu_);
  spareEntries_ = 0;
  std::vector<vocab::StampTable> out;
  out.swap(spare_);
  return out;
}

std::shared_ptr<WalkMemory> WalkMemories::For(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  Slot& slot = by_dir_[dir];
  slot.used = ++tick_;
  if (!slot.memory) {
    // The memories share half of the user's folder watches (the rest is
    // left to the user's other programs and the baselines' own watchers);
    // folders beyond a memory's share are listed on every walk.
    const int64_t system = platform::SystemDirWatchLimit();
    const int64_t share =
        system > 0 ? std::max<int64_t>(1024, system / 2 / static_cast<int64_t>(std::max<std::size_t>(1, keep_))) : 0;
    slot.memory = std::make_shared<WalkMemory>(nullptr, share);
  }
  std::shared_ptr<WalkMemory> out = slot.memory;
  while (by_dir_.size() > keep_) {
    auto oldest = by_dir_.begin();
    for (auto it = by_dir_.begin(); it != by_dir_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    by_dir_.erase(oldest);
  }
  return out;
}

}  // namespace changes
