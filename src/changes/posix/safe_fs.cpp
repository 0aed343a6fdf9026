#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "changes/content_filter.h"
#include "changes/folder_watch.h"
#include "changes/safe_fs.h"

namespace changes {
namespace {

constexpr std::size_t kBinarySniff = 8000;

FileState FromStat(const struct stat& st) {
  FileState s;
  s.exists = true;
  s.regular = S_ISREG(st.st_mode);
  s.dir = S_ISDIR(st.st_mode);
  s.entry.Size = static_cast<int64_t>(st.st_size);
  s.entry.MTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.entry.CTime = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  s.entry.Dev = static_cast<uint64_t>(st.st_dev);
  s.entry.Ino = static_cast<uint64_t>(st.st_ino);
  s.entry.Mode = static_cast<uint32_t>(st.st_mode);
  s.entry.HasID = true;
  return s;
}

int OpenDir(const std::string& root) { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Opens rel below the folder `dirfd` with `flags`, following no link on the
// way; the last part is opened with O_NOFOLLOW.
int OpenAtNoLinks(int dirfd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS && errno != ENAMETOOLONG && errno != E2BIG && errno != EPERM) return -1;
  // One part at a time.
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -1;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = rel.find('/', i);
    std::string part = rel.substr(i, j == std::string::npos ? std::string::npos : j - i);
    bool last = j == std::string::npos;
    int next = last ? ::openat(cur, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                    : ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    cur = next;
    i = j + 1;
  }
}

int OpenBeneathFlags(const std::string& root, std::string_view rel, int flags, std::string* clean) {
  if (!CleanRel(rel, clean)) {
    errno = EINVAL;
    return -1;
  }
  Fd dir(OpenDir(root));
  if (!dir.ok()) return -1;
  return OpenAtNoLinks(dir.get(), *clean, flags);
}

base::Error ErrnoError(const std::string& what) { return base::Error::FromErrno(errno, what + ": " + std::strerror(errno)); }

}  // namespace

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

base::Result<Fd> OpenBeneath(const std::string& root, std::string_view rel) {
  std::string clean;
  Fd fd(OpenBeneathFlags(root, rel, O_RDONLY | O_NONBLOCK, &clean));
  if (!fd.ok()) return ErrnoError("open " + std::string(rel));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + clean);
  if (!S_ISREG(st.st_mode)) return base::Error::New("open " + clean + ": not a regular file");
  return fd;
}

int OpenFolderBelow(int root_fd, const std::string& rel) {
  return OpenAtNoLinks(root_fd, rel, O_RDONLY | O_DIRECTORY);
}

FileState StateBeneath(const std::string& root, std::string_view rel) {
  std::string clean;
  Fd fd(OpenBeneathFlags(root, rel, O_PATH, &clean));
  if (!fd.ok()) return {};
  return StateOfFd(fd.get());
}

base::Result<Fd> OpenRegular(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return ErrnoError("open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path);
  if (!S_ISREG(st.st_mode)) return base::Error::New("open " + path + ": not a regular file");
  return fd;
}

FileState StateOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return FromStat(st);
}

FileState StateOfFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return FromStat(st);
}

namespace {

// A buffer to read a whole file through: as large as the file and a byte
// (its end then comes with the first read), at least 64 KiB, at most 1 MiB.
// Its bytes are not cleared first: only what is read into it is used, and
// a small file does not pay for a mebibyte of cleared memory.
struct ReadBuffer {
  explicit ReadBuffer(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
      size = std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kMin, kMax);
    }
    bytes = std::make_unique_for_overwrite<char[]>(size);
  }
  char* data() { return bytes.get(); }
  static constexpr std::size_t kMin = 64 * 1024, kMax = 1 << 20;
  std::size_t size = kMax;
  std::unique_ptr<char[]> bytes;
};

}  // namespace

base::Result<std::string> Sha256Fd(int fd) {
  base::Sha256 h;
  ReadBuffer buf(fd);
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read");
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    off += n;
  }
  return h.HexDigest();
}

LineCount CountLinesFd(int fd) {
  LineCount r;
  ReadBuffer buf(fd);
  off_t off = 0;
  char lastByte = '\n';
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    if (off < static_cast<off_t>(kBinarySniff)) {
      std::size_t look = std::min<std::size_t>(static_cast<std::size_t>(n), kBinarySniff - static_cast<std::size_t>(off));
      if (std::memchr(buf.data(), 0, look) != nullptr) {
        r.ok = true;
        r.binary = true;
        return r;
      }
    }
    r.lines += std::count(buf.data(), buf.data() + n, '\n');
    lastByte = buf.data()[n - 1];
    off += n;
  }
  if (off > 0 && lastByte != '\n') ++r.lines;
  r.ok = true;
  return r;
}

bool LooksBinaryFd(int fd) {
  char buf[kBinarySniff];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && std::memchr(buf, 0, static_cast<std::size_t>(n)) != nullptr;
}

bool SameContentFd(int a, int b) {
  std::vector<char> ba(1 << 16), bb(1 << 16);
  off_t off = 0;
  for (;;) {
    ssize_t na = ::pread(a, ba.data(), ba.size(), off);
    ssize_t nb = ::pread(b, bb.data(), bb.size(), off);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) return false;
    off += na;
  }
}

namespace {

struct Frame {
  Fd fd;
  std::string rel;  // "" for the root
  std::vector<std::string> names;
  std::size_t next = 0;
};

bool ReadNames(int dirfd, std::vector<std::string>* names) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  ::closedir(d);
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

  Verdict Visit(int dirfd, const std::string& name, const std::string& rel, Fd* folder, FsEntry* file) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Verdict::kPass;
    SetAbs(rel);
    if (S_ISDIR(st.st_mode)) {
      if (Excluded(rel, true, 0)) return Verdict::kPass;
      if (folder == nullptr) return Verdict::kEnter;  // the caller opens it later
      *folder = Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      return folder->ok() ? Verdict::kEnter : Verdict::kPass;
    }
    if (!S_ISREG(st.st_mode) || Excluded(rel, false, static_cast<int64_t>(st.st_size))) return Verdict::kPass;
    *file = FromStat(st).entry;
    return Verdict::kReport;
  }
  // The absolute path of the entry last visited.
  const std::string& abs() const { return abs_; }

  // One entry of a folder as the folder table keeps it: a folder the rules
  // let in, a regular file (with whether the rules leave it out), or
  // anything else.
  enum class Kind { kOther, kDir, kFile };
  Kind Classify(int dirfd, const std::string& name, const std::string& rel, FsEntry* file, bool* excluded,
                bool* linked = nullptr) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kOther;
    SetAbs(rel);
    if (S_ISDIR(st.st_mode)) return Excluded(rel, true, 0) ? Kind::kOther : Kind::kDir;
    if (!S_ISREG(st.st_mode)) return Kind::kOther;
    *file = FromStat(st).entry;
    *excluded = Excluded(rel, false, static_cast<int64_t>(st.st_size));
    if (linked) *linked = st.st_nlink > 1;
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

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The stamp of an open folder; racy when its times are within `racyNanos`
// of now: file times come from a coarse clock, so a change made while (or
// just after) the folder is listed can carry the very time it already had.
// False when it is not a folder or cannot be examined.
bool StampOf(int dirfd, FolderStamp* out, bool* racy, int64_t racyNanos) {
  struct stat st;
  if (::fstat(dirfd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  out->mtime = Nanos(st.st_mtim);
  out->ctime = Nanos(st.st_ctim);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  *racy = std::max(out->mtime, out->ctime) >= Nanos(now) - racyNanos;
  return true;
}

std::string JoinRel(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string rel;
  rel.reserve(folder.size() + 1 + name.size());
  rel += folder;
  rel += '/';
  rel += name;
  return rel;
}

// Lists the open folder `dirfd` (at `rel`) into `e`, its stamp taken first.
bool ListInto(int dirfd, const std::string& rel, EntryFilter& filter, FolderEntry* e, std::vector<std::string>* names,
              int64_t racyNanos) {
  if (!StampOf(dirfd, &e->stamp, &e->racy, racyNanos)) return false;
  names->clear();
  if (!ReadNames(dirfd, names)) return false;
  e->files.clear();
  e->dirs.clear();
  for (const std::string& name : *names) {
    FsEntry entry;
    bool excluded = false, linked = false;
    switch (filter.Classify(dirfd, name, JoinRel(rel, name), &entry, &excluded, &linked)) {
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
    f.fd = Fd(OpenDir(root));
    if (!f.fd.ok() || !ReadNames(f.fd.get(), &f.names)) return false;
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
    switch (filter.Visit(f.fd.get(), name, rel, &child.fd, &entry)) {
      case EntryFilter::Verdict::kPass: break;
      case EntryFilter::Verdict::kEnter:
        if (!ReadNames(child.fd.get(), &child.names)) break;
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
  Fd rootFd(OpenDir(root));
  Folder top{{}, {}, true};
  FolderStamp rootStamp;
  bool rootRacy = true;
  uint64_t rootWatch = 0;
  if (!rootFd.ok()) return false;
  if (!folders) watcher = nullptr;  // nothing would remember what it vouches for
  if (watcher) rootWatch = watcher->Arm(rootFd.get(), "");
  if (folders && !StampOf(rootFd.get(), &rootStamp, &rootRacy, racyNanos)) rootRacy = true;
  if (!ReadNames(rootFd.get(), &top.names)) return false;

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
      Fd opened;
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
      int dirfd = rootFd.get();
      if (!folder.rel.empty()) {
        opened = Fd(OpenAtNoLinks(rootFd.get(), folder.rel, O_RDONLY | O_DIRECTORY));
        dirfd = opened.get();
      }
      if (folder.listed) names.swap(folder.names);
      FolderEntry seen;
      bool listed = false;
      if (dirfd >= 0) {
        if (folders) {
          if (folder.rel.empty()) {
            seen.stamp = rootStamp;
            seen.racy = rootRacy;
            seen.watch = rootWatch;
          } else {
            seen.watch = watcher ? watcher->Arm(dirfd, folder.rel) : 0;
            if (!StampOf(dirfd, &seen.stamp, &seen.racy, racyNanos)) seen.racy = true;
          }
        }
        listed = folder.listed || ReadNames(dirfd, &names);
      }
      if (listed) {
        for (const std::string& name : names) {
          std::string rel = JoinRel(folder.rel, name);
          FsEntry entry;
          bool excluded = false, linked = false;
          switch (filter.Classify(dirfd, name, rel, &entry, &excluded, &linked)) {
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
      opened = Fd();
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
    auto it = folders.find(JoinRel(rel, *c.name));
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
  Fd rootFd(OpenDir(root));
  if (!rootFd.ok()) {
    folders->clear();
    return false;
  }
  if (trustWatch) {
    // Another folder at the root's path (the root, or a folder above it,
    // replaced): what the watches saw was another tree.
    auto known = folders->find("");
    struct stat st;
    if (known == folders->end() || ::fstat(rootFd.get(), &st) != 0 ||
        known->second.stamp.dev != static_cast<uint64_t>(st.st_dev) ||
        known->second.stamp.ino != static_cast<uint64_t>(st.st_ino)) {
      trustWatch = false;
    }
  }
  threads = std::max(1, threads);
  // Opens a folder and watches it before anything of it is read.
  auto openFolder = [&](const std::string& rel, FolderEntry* e) {
    ++nOpened;
    // The root is opened again rather than duplicated: a duplicate would
    // share its reading position with every other.
    Fd dir = rel.empty() ? Fd(OpenDir(root)) : Fd(OpenAtNoLinks(rootFd.get(), rel, O_RDONLY | O_DIRECTORY));
    if (dir.ok()) e->watch = watcher ? watcher->Arm(dir.get(), rel) : 0;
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
    Fd dir = openFolder(rel, &e);
    FolderStamp now;
    bool racy = true;
    if (!dir.ok() || !StampOf(dir.get(), &now, &racy, racyNanos)) {
      gone[i] = 1;
      return;
    }
    bool relist = e.racy || !(now == e.stamp);
    for (std::size_t f = 0; !relist && f < e.files.size(); ++f) {
      FolderFile& file = e.files[f];
      struct stat st;
      if (::fstatat(dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        relist = true;  // cannot be with the stamp unchanged: trust the listing instead
        break;
      }
      const FsEntry entry = FromStat(st).entry;
      file.linked = st.st_nlink > 1;
      if (entry.Size != file.entry.Size) file.excluded = filter.FileExcluded(JoinRel(rel, file.name), entry.Size);
      file.entry = entry;
    }
    if (!relist) return;
    std::vector<std::string> names;
    ++nListed;
    if (!ListInto(dir.get(), rel, filter, &e, &names, racyNanos)) gone[i] = 1;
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
      std::string sub = JoinRel(rel, d);
      if (!folders->contains(sub)) fresh.push_back(std::move(sub));
    }
  }

  // 2. New folders, a level at a time, with everything below them.
  while (!fresh.empty()) {
    std::vector<FolderEntry> listed(fresh.size());
    std::vector<char> ok(fresh.size(), 0);
    inParallel(fresh.size(), [&](EntryFilter& filter, std::size_t i) {
      Fd dir = openFolder(fresh[i], &listed[i]);
      std::vector<std::string> names;
      ++nListed;
      ok[i] = dir.ok() && ListInto(dir.get(), fresh[i], filter, &listed[i], &names, racyNanos);
    });
    std::vector<std::string> next;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (changedOut) changedOut->push_back(fresh[i]);
      if (!ok[i]) continue;
      for (const std::string& d : listed[i].dirs) {
        std::string sub = JoinRel(fresh[i], d);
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
        auto it = folders->find(JoinRel(rel, d));
        if (it != folders->end() && reached.emplace(it->first, 1).second) todo.push_back(&it->first);
      }
    }
  } else {
    FilesInPathOrder(
        *folders, [&](const std::string& rel, const FolderFile& f) { out->push_back({JoinRel(rel, f.name), f.entry}); },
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
  Fd dir;
  if (rel_dir.empty() || rel_dir == ".") {
    dir = Fd(OpenDir(root));
  } else {
    std::string clean;
    dir = Fd(OpenBeneathFlags(root, rel_dir, O_RDONLY | O_DIRECTORY, &clean));
  }
  if (!dir.ok()) return;
  std::vector<std::string> names;
  if (!ReadNames(dir.get(), &names)) return;
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    fn(n, FromStat(st).entry);
  }
}

bool FileIdentity(const FileState& st, uint64_t* dev, uint64_t* ino) {
  if (!st.exists || !st.entry.HasID) return false;
  *dev = st.entry.Dev;
  *ino = st.entry.Ino;
  return true;
}

std::string ResolveLinks(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return path;
  std::string out(r);
  std::free(r);
  return out;
}

}  // namespace changes
