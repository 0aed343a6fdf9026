/*
 * Ties the watch ids carried by folder events back to workspace paths, and keeps the changed paths
 * and files until Collect hands them over. A walk calls Arm for a folder and then ArmFile for its
 * files, passing along the epoch that Arm returned. When events no longer match paths,
 * RestartLocked drops everything and takes a new epoch number, so a result from an older epoch can
 * be recognised. All state sits behind one mutex.
 */
#include "changes/folder_watch.h"

namespace changes {

std::shared_ptr<FolderWatcher> FolderWatcher::Start(int64_t max_watches, MakeFn make) {
  std::shared_ptr<FolderWatcher> w(new FolderWatcher());
  w->max_ = max_watches;
  w->make_ = std::move(make);
  std::lock_guard<std::mutex> lock(w->mu_);
  w->RestartLocked();
  // RestartLocked counts the first start too; zeroing here leaves only later restarts in the
  // figure.
  w->resets_ = 0;
  return w;
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::RestartLocked() {
  w_.reset();  // the old watches go before new ones are counted against the limit
  relOf_.clear();
  idOf_.clear();
  dirty_.clear();
  relist_.clear();
  fileIds_.clear();
  fileEvents_.clear();
  full_ = false;
  filesFull_ = false;
  ++resets_;
  auto started = make_ ? make_(max_) : platform::DirWatch::Start({max_});
  if (!started.ok()) {
    // w_ stays null, and both Collect and Reset test it before restarting, so a failed start is
    // final. lastEpoch_ keeps its value.
    whyOff_ = started.error().message();
    epoch_ = 0;
    return;
  }
  w_ = std::move(*started);
  epoch_ = ++lastEpoch_;
}

uint64_t FolderWatcher::Arm(const platform::OpenDir& dir, const std::string& rel) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!w_) return 0;
  auto known = idOf_.find(rel);
  // Once the limit is hit, new paths are turned away without a system call, while a path that
  // already has a watch may still be armed again. With 22 folders and a limit of 5, refused_ ends
  // at 17.
  if (full_ && known == idOf_.end()) {
    ++refused_;
    return 0;
  }
  auto id = w_->Add(dir.Ref());
  if (!id.ok()) {
    if (id.error().Is("watch_limit")) full_ = true;
    ++refused_;
    return 0;
  }
  auto [it, fresh] = relOf_.emplace(*id, rel);
  if (!fresh && it->second != rel) {
    // The same folder under a second path (a bind mount, or a move not
    // reported yet): its events name the first path only.
    ++refused_;
    return 0;
  }
  idOf_[rel] = *id;
  return epoch_;
}

int FolderWatcher::ArmFile(const platform::OpenDir& dir, const char* name, uint64_t epoch) {
  std::shared_ptr<platform::DirWatch> w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!w_ || epoch == 0 || epoch != epoch_ || filesOff_) return -1;
    if (filesFull_) {
      ++filesRefused_;
      return -1;
    }
    // This copy keeps the watch object alive during AddFile even if Stop or a restart resets w_
    // meanwhile.
    w = w_;
  }
  // The walk's threads arm their files at once: the system call is made
  // outside the lock.
  auto id = w->AddFile(dir.Ref(), name);
  std::lock_guard<std::mutex> lock(mu_);
  if (w_ != w || epoch != epoch_) return -1;  // another epoch began meanwhile
  if (!id.ok()) {
    // Unlike filesFull_, this flag is not cleared by RestartLocked, so it holds for later epochs
    // as well.
    if (id.error().Is("not_available")) filesOff_ = true;
    if (id.error().Is("watch_limit")) filesFull_ = true;
    ++filesRefused_;
    return -1;
  }
  fileIds_.insert(*id);
  return *id;
}

FolderWatcher::Changes FolderWatcher::Collect() {
  std::lock_guard<std::mutex> lock(mu_);
  Changes out;
  if (!w_) return out;
  bool restart = false;
  for (const platform::DirWatchEvent& e : w_->Drain()) {
    auto it = relOf_.find(e.id);
    switch (e.kind) {
      case platform::DirWatchEvent::kEntries:
        if (it != relOf_.end()) {
          dirty_.insert(it->second);
          relist_.insert(it->second);
        }
        break;
      case platform::DirWatchEvent::kFiles:
        if (it != relOf_.end()) dirty_.insert(it->second);
        break;
      case platform::DirWatchEvent::kFile:
        if (fileIds_.contains(e.id)) fileEvents_.insert(e.id);
        break;
      case platform::DirWatchEvent::kGone:
        if (it != relOf_.end()) {
          dirty_.insert(it->second);
          relist_.insert(it->second);
          auto id = idOf_.find(it->second);
          // The path may have been armed again under a newer id. If "d1" went from id 3 to id 8, a
          // late kGone for 3 must leave the entry for 8 in place.
          if (id != idOf_.end() && id->second == e.id) idOf_.erase(id);
          relOf_.erase(it);
        }
        break;
      case platform::DirWatchEvent::kFolderMoved:
      case platform::DirWatchEvent::kMoved:
      case platform::DirWatchEvent::kLost:
        restart = true;
        break;
    }
  }
  // The restart also clears the paths gathered in the loop above, so the caller gets a new epoch
  // with empty sets and must treat the epoch change itself as "anything may have changed".
  if (restart) RestartLocked();
  out.epoch = epoch_;
  out.dirty.swap(dirty_);
  out.relist.swap(relist_);
  out.files.swap(fileEvents_);
  return out;
}

void FolderWatcher::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  if (w_) RestartLocked();
}

void FolderWatcher::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // With w_ null, Reset does nothing afterwards, so a stopped watcher stays stopped. The refusal
  // and reset totals are kept for Counts.
  w_.reset();
  relOf_.clear();
  idOf_.clear();
  dirty_.clear();
  relist_.clear();
  fileIds_.clear();
  fileEvents_.clear();
  epoch_ = 0;
  whyOff_ = "stopped";
}

bool FolderWatcher::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return w_ != nullptr;
}

FolderWatcher::Figures FolderWatcher::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  Figures f;
  if (w_) {
    f.watches = w_->watches();
    f.limit = w_->limit();
  }
  f.refused = refused_;
  f.file_watches = static_cast<int64_t>(fileIds_.size());
  f.files_refused = filesRefused_;
  f.resets = resets_;
  f.why_off = whyOff_;
  return f;
}

}  // namespace changes
