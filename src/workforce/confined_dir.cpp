/*
 * Works on folders and files by name relative to an open directory handle, so later steps do not
 * resolve the folder's path again. Open follows the parent path once; OpenSubfolder then yields
 * the handle that a ConfinedDir keeps. Sub, Read, WriteWhole and TakeLock go through that handle
 * once PlainFileName has accepted the name. EntryProblem judges entry types, and PathErr and
 * Unsafe put the shown path into the error. Read and WriteWhole do not take the lock themselves: a
 * caller that needs read-then-write to be exclusive holds TakeLock's result around both.
 */
#include "workforce/confined_dir.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "base/path_text.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/os.h"
#include "platform/paths.h"

namespace workforce {
namespace {

// A failed step on `shown`: a missing entry keeps its kind.
base::Error PathErr(const base::Error& e, const std::string& shown) {
  // Kinds other than not_found are dropped here, so code that cares about "exists", "link" or
  // "not_dir" has to test the platform error before wrapping it.
  return base::Error::New(shown + ": " + e.message(), e.Is("not_found") ? kErrNotFound : "");
}

base::Error Unsafe(const std::string& path, const std::string& what) {
  return base::Error::New(path + ": " + what, kErrUnsafePath);
}

// Why an entry may not be used, judged without following it; empty when it
// is of the wanted type.
std::string EntryProblem(const platform::FileInfo& st, bool want_dir) {
  // Tested before the wanted type, so a link gets its own message instead of "not a folder" or
  // "not a plain file".
  if (st.kind == platform::EntryKind::kLink) return "是符号链接 —— 拒绝跟随（它可能指向工作区外）";
  if (want_dir && st.kind != platform::EntryKind::kDir) return "不是文件夹";
  if (!want_dir && st.kind != platform::EntryKind::kFile) return "不是普通文件";
  return "";
}

// Stats the entry, makes it if allowed, judges its type, then opens it as a child of `parent`. The
// stat gives a precise refusal; the open has to report a link or non-folder again, because the
// entry can change between the two calls.
base::Result<platform::OpenDir> OpenSubfolder(const platform::OpenDir& parent, const std::string& shown,
                                              std::string_view name, bool create, int mode) {
  auto st = parent.Stat(name);
  if (!st.ok()) {
    if (!st.error().Is("not_found") || !create) return PathErr(st.error(), shown);
    // "exists" is no failure: another process or thread may have made the folder since the Stat.
    // Whatever is there now is judged by the second Stat, exactly like an entry that was there
    // from the start.
    if (base::Error err = parent.MakeChild(name, static_cast<std::uint32_t>(mode)); err && !err.Is("exists")) {
      return PathErr(err, shown);
    }
    st = parent.Stat(name);
    if (!st.ok()) return PathErr(st.error(), shown);
  }
  if (std::string why = EntryProblem(*st, true); !why.empty()) return Unsafe(shown, why);
  auto dir = parent.Child(name);
  if (!dir.ok()) {
    if (dir.error().Is("link") || dir.error().Is("not_dir")) {
      return Unsafe(shown, "在打开时变成了符号链接或别的东西 —— 拒绝跟随");
    }
    return PathErr(dir.error(), shown);
  }
  return dir;
}

std::string RandomHex() {
  // One generator per thread, so concurrent writers need no lock around it. The buffer holds 16
  // hex digits and the closing NUL.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Mutexes of lock files held by this process, by file identity.
std::timed_mutex& ProcessLockFor(std::uint64_t dev, std::uint64_t ino) {
  // `mu` guards the map alone and is released on return, before the caller waits on the mutex it
  // got. Entries are never erased, so the returned reference stays valid. Keying by device and
  // inode makes two ConfinedDir objects that reach the same lock file share one mutex.
  static std::mutex mu;
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<std::timed_mutex>> locks;
  std::lock_guard<std::mutex> g(mu);
  auto& slot = locks[{dev, ino}];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

// Takes over a mutex that is already locked, together with the locked file. A std::timed_mutex
// must be unlocked by the thread that locked it, so the object has to be destroyed on the thread
// that called TakeLock. The file is closed first, so the next thread here finds the file lock
// already given up.
class HeldLock : public ConfinedDir::Lock {
 public:
  HeldLock(platform::File file, std::timed_mutex* mu) : file_(std::move(file)), mu_(mu) {}
  ~HeldLock() override {
    (void)file_.Close();  // the file's lock goes with it
    mu_->unlock();
  }

 private:
  platform::File file_;
  std::timed_mutex* mu_;
};

}  // namespace

bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

base::Result<std::shared_ptr<ConfinedDir>> ConfinedDir::Open(const std::string& path, bool create, int mode) {
  const std::string_view seps = platform::PathSeparators();
  // Trailing separators go first, or the last element would come out empty: "/ws/mem//" becomes
  // "/ws/mem", with parent "/ws" and name "mem". A lone separator is kept.
  std::string p = path;
  while (p.size() > 1 && seps.find(p.back()) != std::string_view::npos) p.pop_back();
  std::string parent(base::DirName(p, seps));
  // "C:" alone is the drive's current folder; its root is "C:\".
  if (parent.size() == 2 && parent[1] == ':' && platform::HostOs() == platform::Os::kWindows) parent += '\\';
  std::string name(base::BaseName(p, seps));
  if (!PlainFileName(name)) return Unsafe(path, "不是一个普通的文件夹名");
  if (create) {
    if (base::Error err = platform::MkdirAll(parent, mode)) return err;
  }
  // Links are followed for the parent only; the last element goes through OpenSubfolder, which
  // refuses them.
  auto pdir = platform::OpenDir::Open(parent, platform::Follow::kLinks);
  if (!pdir.ok()) return PathErr(pdir.error(), parent);
  auto dir = OpenSubfolder(*pdir, p, name, create, mode);
  if (!dir.ok()) return dir.error();
  return std::shared_ptr<ConfinedDir>(new ConfinedDir(std::move(dir).value(), p));
}

base::Result<std::shared_ptr<ConfinedDir>> ConfinedDir::Sub(std::string_view name, bool create, int mode) const {
  if (!PlainFileName(name)) return Unsafe(PathOf(name), "不是一个普通的文件夹名");
  auto dir = OpenSubfolder(dir_, PathOf(name), name, create, mode);
  if (!dir.ok()) return dir.error();
  return std::shared_ptr<ConfinedDir>(new ConfinedDir(std::move(dir).value(), PathOf(name)));
}

ConfinedDir::~ConfinedDir() = default;

// Text for messages and path(); entries are opened by handle and name, not by this string.
std::string ConfinedDir::PathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

base::Result<std::string> ConfinedDir::Read(std::string_view name, size_t max_bytes) const {
  const std::string shown = PathOf(name);
  if (!PlainFileName(name)) return Unsafe(shown, "不是一个普通的文件名");
  // Never waits: a FIFO planted under the name must not hang the reader.
  auto opened = dir_.OpenFile(name, platform::OpenMode::kRead);
  if (!opened.ok()) {
    if (opened.error().Is("link")) return Unsafe(shown, "是符号链接 —— 拒绝跟随（它可能指向工作区外）");
    return PathErr(opened.error(), shown);
  }
  platform::File file = std::move(opened).value();
  // Type, link count and size are asked of the opened file, not of its name, so they describe the
  // very file that is read below.
  auto st = file.Info();
  if (!st.ok()) return PathErr(st.error(), shown);
  std::string why = EntryProblem(*st, false);
  if (why.empty() && st->links > 1) why = "有不止一个硬链接 —— 拒绝读（它可能就是工作区外的某个文件）";
  if (!why.empty()) return Unsafe(shown, why);
  if (static_cast<uint64_t>(st->size) > max_bytes) {
    return base::Error::New(shown + ": 文件有 " + std::to_string(st->size) + " 字节，超过上限 " +
                                std::to_string(max_bytes) + " —— 不读",
                            kErrTooLarge);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st->size));
  char buf[65536];
  for (;;) {
    auto got = file.Read(buf, sizeof buf);
    if (!got.ok()) return PathErr(got.error(), shown);
    if (*got == 0) break;
    out.append(buf, *got);
    // The size check above used a snapshot. With a limit of 100, a file of 80 bytes that grows to
    // 120 while being read passes that check and is stopped here.
    if (out.size() > max_bytes) {
      return base::Error::New(shown + ": 文件读着读着超过了上限 " + std::to_string(max_bytes) + " 字节 —— 不读",
                              kErrTooLarge);
    }
  }
  return out;
}

base::Error ConfinedDir::WriteWhole(std::string_view name, std::string_view data, int mode) const {
  const std::string shown = PathOf(name);
  if (!PlainFileName(name)) return Unsafe(shown, "不是一个普通的文件名");
  std::string n(name);
  if (auto st = dir_.Stat(n); st.ok()) {
    if (std::string why = EntryProblem(*st, false); !why.empty()) return Unsafe(shown, why);
  } else if (!st.error().Is("not_found")) {
    return PathErr(st.error(), shown);
  }

  std::string tmp;
  // Starts as an error so that the loop's `!opened.ok()` holds on the first pass.
  base::Result<platform::File> opened = base::Error::New("open: 没有试过");
  for (int attempt = 0; attempt < 16 && !opened.ok(); ++attempt) {
    tmp = "." + n + ".tmp." + std::to_string(platform::CurrentPid()) + "." + RandomHex();
    // Exclusive creation means an existing entry is never reused; "exists" leads to another random
    // name, up to 16 tries, and other errors end the write. Mode 0600 keeps the file private until
    // its mode is set.
    opened = dir_.OpenFile(tmp, platform::OpenMode::kCreateNew, 0600);
    if (!opened.ok() && !opened.error().Is("exists")) return PathErr(opened.error(), PathOf(tmp));
  }
  if (!opened.ok()) return PathErr(opened.error(), PathOf(tmp));
  platform::File file = std::move(opened).value();
  // Used up to the Close step: drops the temporary file and leaves the target untouched.
  auto fail = [&](const base::Error& err) {
    (void)file.Close();
    (void)dir_.Remove(tmp);
    return PathErr(err, PathOf(tmp));
  };
  // Set explicitly because a mode given at creation is cut by the umask on POSIX systems.
  if (base::Error err = file.SetMode(static_cast<std::uint32_t>(mode))) return fail(err);
  if (base::Error err = file.Write(data)) return fail(err);
  // Flushed before the rename, so that after a crash the target name does not stand for data that
  // never reached the disk.
  if (base::Error err = file.Sync()) return fail(err);
  if (base::Error err = file.Close()) return fail(err);
  // The rename replaces the directory entry itself: even a link planted
  // after the check above is replaced, never written through.
  if (base::Error err = dir_.Rename(tmp, n)) {
    (void)dir_.Remove(tmp);
    return PathErr(err, shown);
  }
  (void)dir_.Sync();
  return {};
}

// Takes two locks in a fixed order: the process-wide mutex for the file's identity, then the lock
// on the file itself. A thread must not call this again for a lock it still holds, since it would
// try to relock its own mutex.
base::Result<std::unique_ptr<ConfinedDir::Lock>> ConfinedDir::TakeLock(std::string_view name,
                                                                       std::chrono::milliseconds wait) const {
  const std::string shown = PathOf(name);
  if (!PlainFileName(name)) return Unsafe(shown, "不是一个普通的文件名");
  auto opened = dir_.OpenFile(name, platform::OpenMode::kReadWrite, 0600);
  if (!opened.ok()) {
    if (opened.error().Is("link")) return Unsafe(shown, "是符号链接 —— 拒绝跟随");
    return PathErr(opened.error(), shown);
  }
  platform::File file = std::move(opened).value();
  auto st = file.Info();
  if (!st.ok() || st->kind != platform::EntryKind::kFile) return Unsafe(shown, "不是普通文件");
  // One deadline covers both waits: with 100 ms, a mutex gained after 70 ms leaves about 30 ms for
  // polling the file lock.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::timed_mutex& mu = ProcessLockFor(st->device, st->inode);
  auto busy = [&] {
    return base::Error::New(shown + ": 等了 " + std::to_string(wait.count()) +
                                " 毫秒，记忆锁仍被别的任务或进程占着 —— 这一次不读写记忆",
                            kErrLockBusy);
  };
  if (!mu.try_lock_until(deadline)) return busy();
  for (;;) {
    // Tried before the deadline is looked at, so a wait of zero still gets one attempt. Each way
    // out of this loop other than success must unlock `mu`; after success HeldLock does it.
    auto taken = platform::TryLockFile(file);
    if (!taken.ok()) {
      mu.unlock();
      return PathErr(taken.error(), shown);
    }
    if (*taken) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      mu.unlock();
      return busy();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::unique_ptr<Lock>(new HeldLock(std::move(file), &mu));
}

}  // namespace workforce
