#include "changes/touched.h"

#include <algorithm>
#include <deque>

#include "base/duration.h"
#include "changes/content_filter.h"
#include "changes/scan.h"

namespace changes {
namespace {

std::string FolderOf(const std::string& rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
}

}  // namespace

TouchedSet::TouchedSet(std::string dir, std::shared_ptr<PreimageStore> store)
    : dir_(std::move(dir)), store_(std::move(store)) {}

void TouchedSet::Note(std::string_view path, bool late, char kind) {
  if (path.empty() || NotUserContent(path)) return;
  std::string rel;
  if (!CleanRel(path, &rel)) return;  // absolute, or climbing out of the workspace
  auto repeat = [&](TouchedFile& t) {
    if (kind != 0 && t.lateKind == 0) t.lateKind = kind;
  };
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = m_.find(rel); it != m_.end()) {
      repeat(it->second);
      return;
    }
  }
  TouchedFile t;
  t.rel = rel;
  t.firstSeenLate = late;
  t.lateKind = kind;
  FileState st = StateBeneath(dir_, rel);
  if (st.regular) {
    t.existed = true;
    t.at0.Size = st.entry.Size;
    t.at0.MTime = st.entry.MTime;
    if (!late && store_) store_->SnapNow(rel, rel, st.entry.Size, st.entry.MTime);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = m_.find(rel); it != m_.end()) {
      repeat(it->second);
      return;
    }
    dirs_.insert(FolderOf(rel));
    m_.emplace(rel, std::move(t));
  }
  (late ? nLate_ : nEarly_)++;
}

std::map<std::string, TouchedFile> TouchedSet::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return m_;
}

std::vector<std::string> TouchedSet::WatchDirs() {
  std::lock_guard<std::mutex> lock(mu_);
  return {dirs_.begin(), dirs_.end()};
}

bool WorthRewalking(std::chrono::nanoseconds dur, std::chrono::nanoseconds max) { return dur <= max; }

std::shared_ptr<BgIndex> BgIndex::Start(std::string dir, std::shared_ptr<PreimageStore> store, Limits limits,
                                        std::shared_ptr<FolderWatcher> watcher) {
  std::shared_ptr<BgIndex> idx(new BgIndex(limits));
  idx->thread_ = std::thread([p = idx.get(), dir = std::move(dir), store = std::move(store), watcher = std::move(watcher)] {
    p->Run(dir, store, watcher.get());
  });
  return idx;
}

BgIndex::~BgIndex() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void BgIndex::Run(const std::string& dir, std::shared_ptr<PreimageStore> store, FolderWatcher* watcher) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto limit = start + limits_.index_limit;
  ExcludeSet rules = ArtifactScanExcludes();
  auto table = std::make_shared<EntryTable>();
  int64_t files = 0, bytes = 0;
  bool gaveUp = false;
  // Snapshots of every file found are requested from the store. Copies
  // compete with the walk for the file system, so they start when the walk
  // ends, or once it has run as long as a walk worth repeating may take (a
  // large tree). They are handed over in groups: the walk takes the store's
  // lock once per group and never waits for room in its queue.
  constexpr std::size_t kFeedGroup = 256;
  const auto copyFrom = start + limits_.rewalk_max;
  std::deque<SnapRequest> pending;
  auto feedAll = [&] {
    while (!pending.empty() && !stop_) {
      if (store->TryEnqueueSome(&pending) > 0) continue;
      const SnapRequest& p = pending.front();
      store->Enqueue(p.rel, p.key, p.size, p.mtime);  // waits for room
      pending.pop_front();
    }
  };
  // Folders are listed by a few threads side by side; their files arrive
  // here one folder at a time and are kept as they came (a large tree
  // requests their snapshots in that order). The table is made in path
  // order from the folders the walk saw, without sorting the whole list.
  std::vector<std::vector<WalkedFile>> batches;
  auto folders = std::make_unique<FolderTable>();
  std::size_t fed = 0;      // batches[0, fed) are in `pending` or the store
  std::size_t unfed = 0;    // files of the batches after those
  auto request = [&] {
    for (; fed < batches.size(); ++fed) {
      for (const WalkedFile& f : batches[fed]) pending.push_back({f.rel, f.rel, f.entry.Size, f.entry.MTime});
    }
    unfed = 0;
  };
  FsWalkParallel(dir, &rules, true, WalkThreads(), [&](std::vector<WalkedFile>& batch) {
    if (stop_) return false;
    if (Clock::now() > limit) {
      gaveUp = true;
      return false;
    }
    for (const WalkedFile& f : batch) {
      ++files;
      bytes += f.entry.Size;
    }
    unfed += batch.size();
    batches.push_back(std::move(batch));
    if (store && unfed >= kFeedGroup && Clock::now() > copyFrom) {
      request();
      store->TryEnqueueSome(&pending);
    }
    return true;
  }, folders.get(), limits_.folder_racy, watcher);
  if (store && fed > 0) request();  // a large tree: the rest now
  if (gaveUp || stop_) {
    if (store && fed == 0) {
      // What the walk found before it stopped, in path order.
      std::vector<const WalkedFile*> seen;
      for (const auto& b : batches) {
        for (const WalkedFile& f : b) seen.push_back(&f);
      }
      std::sort(seen.begin(), seen.end(), [](const WalkedFile* a, const WalkedFile* b) { return a->rel < b->rel; });
      for (const WalkedFile* f : seen) pending.push_back({f->rel, f->rel, f->entry.Size, f->entry.MTime});
    }
  } else {
    FilesInPathOrder(*folders, [&](const std::string& folder, const FolderFile& f) {
      std::string rel;
      rel.reserve(folder.size() + 1 + f.name.size());
      rel += folder;
      if (!folder.empty()) rel += '/';
      rel += f.name;
      table->emplace_hint(table->end(), std::move(rel), f.entry);
    });
  }
  batches = {};
  std::shared_ptr<const EntryTable> walked = table;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fig_.dur = Clock::now() - start;
    fig_.files = files;
    fig_.bytes = bytes;
    if (gaveUp || stop_) {
      why_ = "工作区太大，后台全树索引没跑完（" + base::FormatDuration(limits_.index_limit) +
             " 上限）；这份清单来自这条任务真正碰过的文件";
    } else {
      table_ = std::move(table);
      folders_ = std::move(folders);
    }
  }
  if (!gaveUp && !stop_) done_ = true;
  if (store && fed == 0) {
    for (const auto& [rel, e] : *walked) pending.push_back({rel, rel, e.Size, e.MTime});
  }
  if (store) feedAll();
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  endCv_.notify_all();
}

bool BgIndex::WorthRewalking() {
  if (!done_) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return changes::WorthRewalking(fig_.dur, limits_.rewalk_max);
}

std::string BgIndex::Note() {
  std::lock_guard<std::mutex> lock(mu_);
  return why_;
}

std::optional<BgIndex::Tables> BgIndex::Snapshot() {
  if (!done_) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  return Tables{table_};
}

std::shared_ptr<const FileIDTable> BgIndex::ByID() {
  if (!done_) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  if (!byID_) {
    // In path order, so a file with several names keeps its first.
    auto byID = std::make_shared<FileIDTable>();
    byID->reserve(table_->size());
    for (const auto& [rel, e] : *table_) {
      if (e.HasID) byID->emplace(FileID{e.Dev, e.Ino}, rel);
    }
    byID_ = std::move(byID);
  }
  return byID_;
}

std::unique_ptr<FolderTable> BgIndex::TakeFolders() {
  if (!done_) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  return std::move(folders_);
}

BgIndex::Figures BgIndex::Counts() {
  std::lock_guard<std::mutex> lock(mu_);
  return fig_;
}

void BgIndex::WaitEnded() {
  std::unique_lock<std::mutex> lock(mu_);
  endCv_.wait(lock, [&] { return ended_.load(); });
}

EntryTable ScopedScan(const std::string& dir, const std::vector<std::string>& dirs) {
  ExcludeSet rules = ArtifactScanExcludes();
  EntryTable out;
  for (const auto& d : dirs) {
    std::string prefix = (d == "." || d.empty()) ? std::string() : d + "/";
    ListFilesIn(dir, d, [&](std::string_view name, const FsEntry& e) {
      std::string rel = prefix + std::string(name);
      if (NotUserContent(rel)) return;
      if (rules.Check(ExcludeCtx::For(rel, dir + "/" + rel, false, e.Size))) return;
      FsEntry plain = e;
      plain.Dev = plain.Ino = 0;
      plain.HasID = false;
      out[rel] = plain;
    });
  }
  return out;
}

}  // namespace changes
