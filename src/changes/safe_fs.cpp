#include "changes/safe_fs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/path_text.h"
#include "changes/content_filter.h"
#include "changes/folder_watch.h"
#include "platform/dir_list.h"

namespace changes {
namespace {

using platform::OpenDir;

constexpr std::size_t kBinarySniff = 8000;

base::Result<OpenDir> OpenRoot(const std::string& root) { return OpenDir::Open(root, platform::Follow::kLinks); }

}  // namespace

FileState StateOfInfo(const platform::FileInfo& info) {
  FileState s;
  s.exists = true;
  s.regular = info.kind == platform::EntryKind::kFile;
  s.dir = info.kind == platform::EntryKind::kDir;
  s.entry = EntryOfInfo(info);
  return s;
}

bool CleanRel(std::string_view rel, std::string* out, platform::Os os) {
  std::string p(rel);
  if (os == platform::Os::kWindows) {
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return false;
  }
  if (p.empty() || p[0] == '/' || p.find('\0') != std::string::npos) return false;
  std::string clean;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view seg = std::string_view(p).substr(i, j - i);
    if (seg == "..") return false;
    if (!seg.empty() && seg != ".") {
      if (!clean.empty()) clean += '/';
      clean.append(seg);
    }
    i = j + 1;
  }
  if (clean.empty()) return false;
  *out = std::move(clean);
  return true;
}

base::Result<platform::File> OpenBeneath(const std::string& root, std::string_view rel) {
  std::string clean;
  if (!CleanRel(rel, &clean)) return base::Error::New("open " + std::string(rel) + ": not a path below the folder");
  base::Result<OpenDir> dir = OpenRoot(root);
  if (!dir.ok()) return dir.error();
  base::Result<platform::File> file = dir->OpenFileBelow(clean, platform::OpenMode::kRead);
  if (!file.ok()) return file.error();
  base::Result<platform::FileInfo> info = file->Info();
  if (!info.ok()) return info.error();
  if (info->kind != platform::EntryKind::kFile) return base::Error::New("open " + clean + ": not a regular file");
  return file;
}

FileState StateBeneath(const std::string& root, std::string_view rel) {
  std::string clean;
  if (!CleanRel(rel, &clean)) return {};
  base::Result<OpenDir> dir = OpenRoot(root);
  if (!dir.ok()) return {};
  const std::size_t slash = clean.rfind('/');
  if (slash != std::string::npos) {
    dir = dir->Below(clean.substr(0, slash));
    if (!dir.ok()) return {};
  }
  platform::FileInfo info;
  if (!dir->StatEntry(clean.c_str() + (slash == std::string::npos ? 0 : slash + 1), &info)) return {};
  return StateOfInfo(info);
}

base::Result<platform::File> OpenRegular(const std::string& path) {
  base::Result<platform::File> file = platform::File::Open(path, platform::OpenMode::kRead, platform::Follow::kNoLinks);
  if (!file.ok()) return file.error();
  base::Result<platform::FileInfo> info = file->Info();
  if (!info.ok()) return info.error();
  if (info->kind != platform::EntryKind::kFile) return base::Error::New("open " + path + ": not a regular file");
  return file;
}

FileState StateOf(const std::string& path) {
  base::Result<platform::FileInfo> info = platform::StatPath(path, platform::Follow::kNoLinks);
  if (!info.ok()) return {};
  return StateOfInfo(*info);
}

FileState StateOfFile(const platform::File& file) {
  base::Result<platform::FileInfo> info = file.Info();
  if (!info.ok()) return {};
  return StateOfInfo(*info);
}

namespace {

// A buffer to read a whole file through: as large as the file and a byte
// (its end then comes with the first read), at least 64 KiB, at most 1 MiB.
// Its bytes are not cleared first: only what is read into it is used, and
// a small file does not pay for a mebibyte of cleared memory.
struct ReadBuffer {
  explicit ReadBuffer(const platform::File& file) {
    base::Result<platform::FileInfo> info = file.Info();
    if (info.ok() && info->size >= 0) {
      size = std::clamp<std::size_t>(static_cast<std::size_t>(info->size) + 1, kMin, kMax);
    }
    bytes = std::make_unique_for_overwrite<char[]>(size);
  }
  char* data() { return bytes.get(); }
  static constexpr std::size_t kMin = 64 * 1024, kMax = 1 << 20;
  std::size_t size = kMax;
  std::unique_ptr<char[]> bytes;
};

}  // namespace

base::Result<std::string> Sha256File(platform::File& file) {
  base::Sha256 h;
  ReadBuffer buf(file);
  int64_t off = 0;
  for (;;) {
    base::Result<std::size_t> n = file.ReadAt(buf.data(), buf.size, off);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
    off += static_cast<int64_t>(*n);
  }
  return h.HexDigest();
}

LineCount CountLinesFile(platform::File& file) {
  LineCount r;
  ReadBuffer buf(file);
  int64_t off = 0;
  char lastByte = '\n';
  for (;;) {
    base::Result<std::size_t> got = file.ReadAt(buf.data(), buf.size, off);
    if (!got.ok()) return {};
    const std::size_t n = *got;
    if (n == 0) break;
    if (off < static_cast<int64_t>(kBinarySniff)) {
      std::size_t look = std::min<std::size_t>(n, kBinarySniff - static_cast<std::size_t>(off));
      if (std::memchr(buf.data(), 0, look) != nullptr) {
        r.ok = true;
        r.binary = true;
        return r;
      }
    }
    r.lines += std::count(buf.data(), buf.data() + n, '\n');
    lastByte = buf.data()[n - 1];
    off += static_cast<int64_t>(n);
  }
  if (off > 0 && lastByte != '\n') ++r.lines;
  r.ok = true;
  return r;
}

bool LooksBinaryFile(platform::File& file) {
  char buf[kBinarySniff];
  base::Result<std::size_t> n = file.ReadAt(buf, sizeof buf, 0);
  return n.ok() && *n > 0 && std::memchr(buf, 0, *n) != nullptr;
}

bool SameContentFile(platform::File& a, platform::File& b) {
  std::vector<char> ba(1 << 16), bb(1 << 16);
  int64_t off = 0;
  for (;;) {
    base::Result<std::size_t> na = a.ReadAt(ba.data(), ba.size(), off);
    base::Result<std::size_t> nb = b.ReadAt(bb.data(), bb.size(), off);
    if (!na.ok() || !nb.ok() || *na != *nb) return false;
    if (*na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    off += static_cast<int64_t>(*na);
  }
}

namespace {

struct Frame {
  OpenDir dir;
  std::string rel;  // "" for the root
  std::vector<std::string> names;
  std::size_t next = 0;
};

bool ReadNames(const OpenDir& dir, std::vector<std::string>* names) {
  std::vector<platform::DirEntry> entries;
  if (!dir.List(&entries).ok()) return false;
  names->reserve(names->size() + entries.size());
  for (platform::DirEntry& e : entries) names->push_back(std::move(e.name));
  std::sort(names->begin(), names->end());
  return true;
}

// What a walk does with one entry of a folder: enter it (a folder the rules
// let in, opened without following links when `folder` is given), report it (a regular file the
// rules let through), or pass it by.
class EntryFilter {
 public:
  enum class Verdict { kPass, kEnter, kReport };
  EntryFilter(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content)
      : root_(root), excludes_(excludes), skip_(skip_not_user_content) {}

  Verdict Visit(const OpenDir& dir, const std::string& name, const std::string& rel, OpenDir* folder, FsEntry* file) {
    platform::FileInfo info;
    if (!dir.StatEntry(name.c_str(), &info)) return Verdict::kPass;
    SetAbs(rel);
    if (info.kind == platform::EntryKind::kDir) {
      if (Excluded(rel, true, 0)) return Verdict::kPass;
      if (folder == nullptr) return Verdict::kEnter;  // the caller opens it later
      base::Result<OpenDir> child = dir.Child(name);
      if (!child.ok()) return Verdict::kPass;
      *folder = std::move(*child);
      return Verdict::kEnter;
    }
    if (info.kind != platform::EntryKind::kFile || Excluded(rel, false, info.size)) return Verdict::kPass;
    *file = EntryOfInfo(info);
    return Verdict::kReport;
  }
  // The absolute path of the entry last visited.
  const std::string& abs() const { return abs_; }

  // One entry of a folder as the folder table keeps it: a folder the rules
  // let in, a regular file (with whether the rules leave it out), or
  // anything else.
  enum class Kind { kOther, kDir, kFile };
  Kind Classify(const OpenDir& dir, const std::string& name, const std::string& rel, FsEntry* file, bool* excluded,
                bool* linked = nullptr) {
    platform::FileInfo info;
    if (!dir.StatEntry(name.c_str(), &info)) return Kind::kOther;
    SetAbs(rel);
    if (info.kind == platform::EntryKind::kDir) return Excluded(rel, true, 0) ? Kind::kOther : Kind::kDir;
    if (info.kind != platform::EntryKind::kFile) return Kind::kOther;
    *file = EntryOfInfo(info);
    *excluded = Excluded(rel, false, info.size);
    if (linked) *linked = info.links > 1;
    return Kind::kFile;
  }
  // Whether the rules leave out a regular file of this path and size.
  bool FileExcluded(const std::string& rel, int64_t size) {
    SetAbs(rel);
    return Excluded(rel, false, size);
  }

 private:
  void SetAbs(const std::string& rel) {
    abs_ = root_;
    if (abs_.empty() || abs_.back() != '/') abs_ += '/';
    abs_ += rel;
  }
  bool Excluded(const std::string& rel, bool dir, int64_t size) {
    if (skip_ && NotUserContent(rel)) return true;
    if (!excludes_) return false;
    ctx_.Rel = rel;
    ctx_.Abs = abs_;
    ctx_.IsDir = dir;
    ctx_.Size = size;
    return excludes_->CheckIn(ctx_) != nullptr;
  }

  const std::string& root_;
  const ExcludeSet* excludes_;
  const bool skip_;
  std::string abs_;
  ExcludeCtx ctx_;
};

// The stamp of an open folder; racy when its times are within `racyNanos`
// of now: file times come from a coarse clock, so a change made while (or
// just after) the folder is listed can carry the very time it already had.
// False when it is not a folder or cannot be examined.
bool StampOf(const OpenDir& dir, FolderStamp* out, bool* racy, int64_t racyNanos) {
  base::Result<platform::FileInfo> info = dir.Info();
  if (!info.ok() || info->kind != platform::EntryKind::kDir) return false;
  out->dev = info->device;
  out->ino = info->inode;
  out->mtime = info->mtime_ns;
  out->ctime = info->ctime_ns;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  *racy = std::max(out->mtime, out->ctime) >= now - racyNanos;
  return true;
}

// Lists the open folder `dir` (at `rel`) into `e`, its stamp taken first.
bool ListInto(const OpenDir& dir, const std::string& rel, EntryFilter& filter, FolderEntry* e, std::vector<std::string>* names,
              int64_t racyNanos) {
  if (!StampOf(dir, &e->stamp, &e->racy, racyNanos)) return false;
  names->clear();
  if (!ReadNames(dir, names)) return false;
  e->files.clear();
  e->dirs.clear();
  for (const std::string& name : *names) {
    FsEntry entry;
    bool excluded = false, linked = false;
    switch (filter.Classify(dir, name, base::JoinPath(rel, name), &entry, &excluded, &linked)) {
      case EntryFilter::Kind::kDir: e->dirs.push_back(name); break;
      case EntryFilter::Kind::kFile: e->files.push_back({name, entry, excluded, linked}); break;
      case EntryFilter::Kind::kOther: break;
    }
  }
  return true;
}

}  // namespace

bool FsWalk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content,
            const std::function<bool(const WalkFile&)>& fn) {
  std::vector<Frame> stack;
  {
    Frame f;
    base::Result<OpenDir> top = OpenRoot(root);
    if (!top.ok()) return false;
    f.dir = std::move(*top);
    if (!ReadNames(f.dir, &f.names)) return false;
    stack.push_back(std::move(f));
  }
  EntryFilter filter(root, excludes, skip_not_user_content);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = f.names[f.next++];
    std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
    Frame child;
    FsEntry entry;
    switch (filter.Visit(f.dir, name, rel, &child.dir, &entry)) {
      case EntryFilter::Verdict::kPass: break;
      case EntryFilter::Verdict::kEnter:
        if (!ReadNames(child.dir, &child.names)) break;
        child.rel = std::move(rel);
        stack.push_back(std::move(child));  // `f` is not used past this point
        break;
      case EntryFilter::Verdict::kReport: {
        WalkFile wf{rel, filter.abs(), entry};
        if (!fn(wf)) return true;
        break;
      }
    }
  }
  return true;
}

int WalkThreads() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 8); }

bool FsWalkParallel(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads,
                    const std::function<bool(std::vector<WalkedFile>& files)>& fn, FolderTable* folders,
                    std::chrono::nanoseconds racy, FolderWatcher* watcher) {
  const int64_t racyNanos = racy.count();
  // Folders wait in the queue by path, not by an open descriptor (a wide
  // tree would hold thousands open); each is opened below the root without
  // following links when its turn comes.
  struct Folder {
    std::string rel;  // "" for the root
    std::vector<std::string> names;
    bool listed = false;  // names already read
  };
  base::Result<OpenDir> opened = OpenRoot(root);
  Folder top{{}, {}, true};
  FolderStamp rootStamp;
  bool rootRacy = true;
  uint64_t rootWatch = 0;
  if (!opened.ok()) return false;
  const OpenDir& rootDir = *opened;
  if (!folders) watcher = nullptr;  // nothing would remember what it vouches for
  if (watcher) rootWatch = watcher->Arm(rootDir, "");
  if (folders && !StampOf(rootDir, &rootStamp, &rootRacy, racyNanos)) rootRacy = true;
  if (!ReadNames(rootDir, &top.names)) return false;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Folder> queue;
  int busy = 0;
  bool stop = false;
  std::mutex fnMu;  // one call of fn at a time
  bool fnSaidStop = false;  // under fnMu: fn is not called again
  queue.push_back(std::move(top));

  auto work = [&] {
    EntryFilter filter(root, excludes, skip_not_user_content);
    std::vector<std::string> names;
    std::vector<WalkedFile> files;
    std::vector<Folder> found;
    for (;;) {
      Folder folder;
      OpenDir below;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || !queue.empty() || busy == 0; });
        if (stop || queue.empty()) {
          cv.notify_all();
          return;
        }
        folder = std::move(queue.front());
        queue.pop_front();
        ++busy;
      }
      names.clear();
      files.clear();
      found.clear();
      const OpenDir* dir = &rootDir;
      if (!folder.rel.empty()) {
        base::Result<OpenDir> sub = rootDir.Below(folder.rel);
        dir = sub.ok() ? &(below = std::move(*sub)) : nullptr;
      }
      if (folder.listed) names.swap(folder.names);
      FolderEntry seen;
      bool listed = false;
      if (dir) {
        if (folders) {
          if (folder.rel.empty()) {
            seen.stamp = rootStamp;
            seen.racy = rootRacy;
            seen.watch = rootWatch;
          } else {
            seen.watch = watcher ? watcher->Arm(*dir, folder.rel) : 0;
            if (!StampOf(*dir, &seen.stamp, &seen.racy, racyNanos)) seen.racy = true;
          }
        }
        listed = folder.listed || ReadNames(*dir, &names);
      }
      if (listed) {
        for (const std::string& name : names) {
          std::string rel = base::JoinPath(folder.rel, name);
          FsEntry entry;
          bool excluded = false, linked = false;
          switch (filter.Classify(*dir, name, rel, &entry, &excluded, &linked)) {
            case EntryFilter::Kind::kOther: break;
            case EntryFilter::Kind::kDir:
              if (folders) seen.dirs.push_back(name);
              found.push_back({std::move(rel), {}, false});
              break;
            case EntryFilter::Kind::kFile:
              if (folders) seen.files.push_back({name, entry, excluded, linked});
              if (!excluded) files.push_back({std::move(rel), entry});
              break;
          }
        }
      }
      below = OpenDir();
      bool more = true;
      if (!files.empty()) {
        std::lock_guard<std::mutex> lock(fnMu);
        more = !fnSaidStop && fn(files);
        if (!more) fnSaidStop = true;
      }
      std::lock_guard<std::mutex> lock(mu);
      if (!more) stop = true;
      if (folders && listed) (*folders)[folder.rel] = std::move(seen);
      if (!stop) {
        for (auto& f : found) queue.push_back(std::move(f));
      }
      --busy;
      cv.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  return true;
}

void FilesInPathOrder(const FolderTable& folders,
                      const std::function<void(const std::string& folder, const FolderFile& file)>& fn,
                      std::unordered_map<std::string, char>* reached) {
  std::unordered_map<std::string, char> own;
  if (!reached) reached = &own;
  auto root = folders.find("");
  if (root == folders.end()) return;
  // No sort of the whole list is needed: within a folder, everything below
  // a subfolder D sorts as "D/" does against the folder's file names.
  struct Child {
    const std::string* name;
    const FolderFile* file;  // null for a folder
  };
  struct Visit {
    const std::string* rel;
    std::vector<Child> order;
    std::size_t next = 0;
  };
  auto charAt = [](const std::string& name, bool dir, std::size_t i) -> int {
    if (i < name.size()) return static_cast<unsigned char>(name[i]);
    return dir && i == name.size() ? '/' : -1;
  };
  auto before = [&](const Child& a, const Child& b) {
    const std::string& x = *a.name;
    const std::string& y = *b.name;
    std::size_t common = std::min(x.size(), y.size());
    if (int c = std::memcmp(x.data(), y.data(), common); c != 0) return c < 0;
    for (std::size_t i = common;; ++i) {
      int cx = charAt(x, !a.file, i), cy = charAt(y, !b.file, i);
      if (cx != cy) return cx < cy;
      if (cx < 0) return false;
    }
  };
  std::vector<Visit> stack;
  auto enter = [&](const std::string& rel) {
    if (!reached->emplace(rel, 1).second) return;
    const FolderEntry& e = folders.find(rel)->second;
    Visit v{&rel, {}, 0};
    v.order.reserve(e.files.size() + e.dirs.size());
    for (const FolderFile& f : e.files) {
      if (!f.excluded) v.order.push_back({&f.name, &f});
    }
    for (const std::string& d : e.dirs) v.order.push_back({&d, nullptr});
    std::sort(v.order.begin(), v.order.end(), before);
    stack.push_back(std::move(v));
  };
  enter(root->first);
  while (!stack.empty()) {
    Visit& v = stack.back();
    if (v.next >= v.order.size()) {
      stack.pop_back();
      continue;
    }
    const Child c = v.order[v.next++];
    const std::string& rel = *v.rel;
    if (c.file) {
      fn(rel, *c.file);
      continue;
    }
    auto it = folders.find(base::JoinPath(rel, *c.name));
    if (it != folders.end()) enter(it->first);  // `v` is not used past this point
  }
}

bool FsRewalk(const std::string& root, const ExcludeSet* excludes, bool skip_not_user_content, int threads,
              FolderTable* folders, std::vector<WalkedFile>* out, std::chrono::nanoseconds racy, int64_t* listed,
              const RewalkWatch& watch) {
  if (out) out->clear();
  std::vector<std::string>* changedOut = watch.changed;
  if (changedOut) changedOut->clear();
  std::atomic<int64_t> nListed{0}, nOpened{0};
  FolderWatcher* watcher = watch.watcher;
  FolderWatcher::Changes changed;
  if (watcher) changed = watcher->Collect();
  bool trustWatch = changed.epoch != 0 && !watch.check_all;
  // Whether the watcher vouches that nothing in this folder changed since
  // it was last read. A file with several names can be written through a
  // name in another folder, which this folder's watch does not see.
  auto untouched = [&](const std::string& rel, const FolderEntry& e) {
    if (!trustWatch || e.watch != changed.epoch || e.racy || changed.dirty.contains(rel)) return false;
    return std::none_of(e.files.begin(), e.files.end(), [](const FolderFile& f) { return f.linked; });
  };
  const int64_t racyNanos = racy.count();
  base::Result<OpenDir> openRoot = OpenRoot(root);
  if (!openRoot.ok()) {
    folders->clear();
    return false;
  }
  const OpenDir& rootDir = *openRoot;
  if (trustWatch) {
    // Another folder at the root's path (the root, or a folder above it,
    // replaced): what the watches saw was another tree.
    auto known = folders->find("");
    base::Result<platform::FileInfo> info = rootDir.Info();
    if (known == folders->end() || !info.ok() || known->second.stamp.dev != info->device ||
        known->second.stamp.ino != info->inode) {
      trustWatch = false;
    }
  }
  threads = std::max(1, threads);
  // Opens a folder and watches it before anything of it is read.
  auto openFolder = [&](const std::string& rel, FolderEntry* e) {
    ++nOpened;
    // The root is opened again rather than duplicated: a duplicate would
    // share its reading position with every other.
    base::Result<OpenDir> dir = rel.empty() ? OpenRoot(root) : rootDir.Below(rel);
    if (dir.ok()) e->watch = watcher ? watcher->Arm(*dir, rel) : 0;
    return dir;
  };
  auto inParallel = [&](std::size_t n, const std::function<void(EntryFilter&, std::size_t)>& each) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      EntryFilter filter(root, excludes, skip_not_user_content);
      for (std::size_t i; (i = next.fetch_add(1)) < n;) each(filter, i);
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads && static_cast<std::size_t>(t) < n; ++t) helpers.emplace_back(work);
    work();
    for (auto& t : helpers) t.join();
  };

  // 1. Every folder known: its files' states when its stamp held, else
  // listed again. Folders named by a listing and not known yet are new.
  std::vector<std::pair<const std::string*, FolderEntry*>> known;
  known.reserve(folders->size());
  for (auto& [rel, e] : *folders) known.push_back({&rel, &e});
  std::vector<char> gone(known.size(), 0), opened(known.size(), 0);
  inParallel(known.size(), [&](EntryFilter& filter, std::size_t i) {
    const std::string& rel = *known[i].first;
    FolderEntry& e = *known[i].second;
    if (untouched(rel, e)) return;
    opened[i] = 1;
    base::Result<OpenDir> dir = openFolder(rel, &e);
    FolderStamp now;
    bool racy = true;
    if (!dir.ok() || !StampOf(*dir, &now, &racy, racyNanos)) {
      gone[i] = 1;
      return;
    }
    bool relist = e.racy || !(now == e.stamp);
    for (std::size_t f = 0; !relist && f < e.files.size(); ++f) {
      FolderFile& file = e.files[f];
      platform::FileInfo info;
      if (!dir->StatEntry(file.name.c_str(), &info) || info.kind != platform::EntryKind::kFile) {
        relist = true;  // cannot be with the stamp unchanged: trust the listing instead
        break;
      }
      const FsEntry entry = EntryOfInfo(info);
      file.linked = info.links > 1;
      if (entry.Size != file.entry.Size)
        file.excluded = filter.FileExcluded(base::JoinPath(rel, file.name), entry.Size);
      file.entry = entry;
    }
    if (!relist) return;
    std::vector<std::string> names;
    ++nListed;
    if (!ListInto(*dir, rel, filter, &e, &names, racyNanos)) gone[i] = 1;
  });
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (changedOut && opened[i]) changedOut->push_back(*known[i].first);
    if (gone[i]) folders->erase(*known[i].first);
  }
  // New folders: named by a folder's listing and not known (yet, or any
  // more: one that could not be opened a moment ago).
  std::vector<std::string> fresh;
  if (!folders->contains("")) fresh.push_back("");
  for (const auto& [rel, e] : *folders) {
    for (const std::string& d : e.dirs) {
      std::string sub = base::JoinPath(rel, d);
      if (!folders->contains(sub)) fresh.push_back(std::move(sub));
    }
  }

  // 2. New folders, a level at a time, with everything below them.
  while (!fresh.empty()) {
    std::vector<FolderEntry> listed(fresh.size());
    std::vector<char> ok(fresh.size(), 0);
    inParallel(fresh.size(), [&](EntryFilter& filter, std::size_t i) {
      base::Result<OpenDir> dir = openFolder(fresh[i], &listed[i]);
      std::vector<std::string> names;
      ++nListed;
      ok[i] = dir.ok() && ListInto(*dir, fresh[i], filter, &listed[i], &names, racyNanos);
    });
    std::vector<std::string> next;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (changedOut) changedOut->push_back(fresh[i]);
      if (!ok[i]) continue;
      for (const std::string& d : listed[i].dirs) {
        std::string sub = base::JoinPath(fresh[i], d);
        if (!folders->contains(sub)) next.push_back(std::move(sub));
      }
      (*folders)[fresh[i]] = std::move(listed[i]);
    }
    fresh = std::move(next);
  }
  if (!folders->contains("")) {
    folders->clear();
    return false;
  }

  // 3. Only folders still reachable from the root count (one moved away or
  // replaced is no longer named by its parent); their files are the answer.
  std::unordered_map<std::string, char> reached;
  reached.reserve(folders->size());
  if (!out) {
    // Only which folders are still reachable: the file list is not wanted.
    std::vector<const std::string*> todo{&folders->find("")->first};
    reached.emplace("", 1);
    while (!todo.empty()) {
      const std::string& rel = *todo.back();
      todo.pop_back();
      for (const std::string& d : folders->find(rel)->second.dirs) {
        auto it = folders->find(base::JoinPath(rel, d));
        if (it != folders->end() && reached.emplace(it->first, 1).second) todo.push_back(&it->first);
      }
    }
  } else {
    FilesInPathOrder(
        *folders,
        [&](const std::string& rel, const FolderFile& f) {
          out->push_back({base::JoinPath(rel, f.name), f.entry});
        },
        &reached);
  }
  for (auto it = folders->begin(); it != folders->end();) {
    if (reached.contains(it->first)) {
      ++it;
      continue;
    }
    if (changedOut) changedOut->push_back(it->first);
    it = folders->erase(it);
  }
  if (listed) *listed = nListed.load();
  if (watch.examined) *watch.examined = nOpened.load();
  return true;
}

void ListFilesIn(const std::string& root, std::string_view rel_dir,
                 const std::function<void(std::string_view name, const FsEntry&)>& fn) {
  base::Result<OpenDir> dir = OpenRoot(root);
  if (!dir.ok()) return;
  if (!rel_dir.empty() && rel_dir != ".") {
    std::string clean;
    if (!CleanRel(rel_dir, &clean)) return;
    dir = dir->Below(clean);
    if (!dir.ok()) return;
  }
  std::vector<std::string> names;
  if (!ReadNames(*dir, &names)) return;
  for (const auto& n : names) {
    platform::FileInfo info;
    if (!dir->StatEntry(n.c_str(), &info) || info.kind != platform::EntryKind::kFile) continue;
    fn(n, EntryOfInfo(info));
  }
}

bool FileIdentity(const FileState& st, uint64_t* dev, uint64_t* ino) {
  if (!st.exists || !st.entry.HasID) return false;
  *dev = st.entry.Dev;
  *ino = st.entry.Ino;
  return true;
}

std::string ResolveLinks(const std::string& path) {
  base::Result<std::string> real = platform::RealPath(path);
  return real.ok() ? *real : path;
}

}  // namespace changes
