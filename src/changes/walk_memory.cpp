#include "changes/walk_memory.h"

#include "changes/walk_memory_state.h"

namespace changes {

WalkMemory::WalkMemory(FolderWatcher::MakeFn make, int64_t max_watches)
    : watcher_(FolderWatcher::Start(max_watches, std::move(make))), s_(std::make_unique<State>()) {}

WalkMemory::~WalkMemory() = default;

WalkMemory::Figures WalkMemory::Last() const {
  std::lock_guard<std::mutex> lock(figuresMu_);
  return figures_;
}

void WalkMemory::Forget() {
  std::lock_guard<std::mutex> lock(walking_);
  s_ = std::make_unique<State>();
}

std::shared_ptr<WalkMemory> WalkMemories::For(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  Slot& slot = by_dir_[dir];
  slot.used = ++tick_;
  if (!slot.memory) slot.memory = std::make_shared<WalkMemory>();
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
