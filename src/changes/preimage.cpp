/*
 * Turns requests into snapshot files and hands them back by key. Background requests pass through
 * Admit or TryEnqueueSome into queue_, where Worker threads take them in batches, run Take and
 * RawSnap without the lock, and file the results in done_ through PublishLocked. SnapNow runs the
 * same two steps on the caller's thread and publishes the same way. mu_ guards the queue, results,
 * counters and budget and is not recursive, so Take, RawSnap and Dir must be called without it.
 * Seal ends intake, and Close also drops waiting work and deletes the folder.
 */
#include "changes/preimage.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/fd.h"
#include "changes/git_helpers.h"
#include "changes/safe_fs.h"
#include "platform/paths.h"

namespace changes {
namespace {

// Digits come out lowest first and each goes in front, so 35 gives "z" and 36 gives "10". The
// do-while makes 0 give "0" instead of an empty string.
std::string Base36(uint64_t v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

// Copies exactly `size` bytes of src into dst; false when the source had
// fewer or more bytes (it changed meanwhile) or a read or write failed.
bool CopyExactly(int src, int dst, int64_t size) {
  // off counts the bytes done. copy_file_range advances both off and dst's own file position, so
  // the read and write fallback can take over halfway and continue at the right place in both
  // files.
  off_t off = 0;
  while (off < size) {
    ssize_t n = ::copy_file_range(src, &off, dst, nullptr, static_cast<std::size_t>(size - off), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Fall back to reading and writing.
      std::vector<char> buf(1 << 16);
      while (off < size) {
        ssize_t r = ::pread(src, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(size - off)), off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (platform::WriteAll(dst, std::string_view(buf.data(), static_cast<std::size_t>(r))) != 0) return false;
        off += r;
      }
      break;
    }
    if (n == 0) return false;  // shorter than expected
  }
  // One more byte is asked for at the expected end: reading nothing proves that the source did not
  // grow, which the loops above cannot notice. For size 0 this is the only check.
  char extra;
  ssize_t more;
  do {
    more = ::pread(src, &extra, 1, off);
  } while (more < 0 && errno == EINTR);
  return more == 0;
}

}  // namespace

bool PreimageCoWDisabled(const char* v) {
  if (v == nullptr) return false;
  std::string s(v);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

bool Preimage::fresh() const {
  if (!ok()) return false;
  FileState st = StateOf(file);
  // Only the size is compared, not the content. A snapshot whose folder was removed by Close is
  // not fresh either.
  return st.regular && st.entry.Size == size;
}

std::shared_ptr<PreimageStore> PreimageStore::New(int64_t copy_budget, std::string root, PreimageOptions opts) {
  std::shared_ptr<PreimageStore> s(new PreimageStore(copy_budget, std::move(root), opts));
  // Workers hold a plain pointer, not a shared_ptr: a counted reference in each thread would keep
  // the store alive and its destructor, which stops the threads, would not run.
  for (int i = 0; i < s->workers_; ++i) s->threads_.emplace_back([p = s.get()] { p->Worker(); });
  return s;
}

PreimageStore::PreimageStore(int64_t budget, std::string root, const PreimageOptions& opts)
    : budget_(budget), root_(std::move(root)), started_(std::chrono::steady_clock::now()) {
  noCoW_ = opts.no_cow ? *opts.no_cow : PreimageCoWDisabled(std::getenv("MARROWBAY_DIFF_NO_COW"));
  if (opts.workers > 0) {
    workers_ = opts.workers;
  } else {
    // hardware_concurrency may return 0 when the number is unknown, and the clamp turns that into
    // 2. A count given in the options is used unclamped.
    workers_ = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
  }
  std::string tmpl = (opts.temp_parent.empty() ? platform::TempDir() : opts.temp_parent) + "/marrowbay-preimage-XXXXXX";
  // mkdtemp fills in the name in place. If it fails, dir_ stays empty and every later request ends
  // without a snapshot.
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  // Set before a thread exists, so that a Wait right after New cannot see zero and return early.
  running_ = workers_;
}

PreimageStore::~PreimageStore() {
  Close();
  std::call_once(joinOnce_, [this] {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  });
}

std::string PreimageStore::Dir() {
  std::lock_guard<std::mutex> lock(mu_);
  return dir_;
}

void PreimageStore::Enqueue(const std::string& rel, const std::string& key, int64_t size, int64_t mtime) {
  Admit(rel, key, size, mtime, true);
}

bool PreimageStore::TryEnqueue(const std::string& rel, const std::string& key, int64_t size, int64_t mtime) {
  return Admit(rel, key, size, mtime, false);
}

std::size_t PreimageStore::TryEnqueueSome(std::deque<SnapRequest>* reqs) {
  std::size_t taken = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With no folder or after Seal nothing can be queued, so all requests are reported as taken;
    // otherwise a caller looping until its list is empty would not finish.
    if (dir_.empty() || sealed_) {
      taken = reqs->size();
      reqs->clear();
      return taken;
    }
    while (!reqs->empty() && queue_.size() < kPreimageQueueSlots) {
      SnapRequest& r = reqs->front();
      if (r.size > kPreimageMaxFile) {
        ++nTooBig_;
      } else if (!done_.count(r.key)) {
        ++nQueued_;
        queue_.push_back(std::move(r));
      }
      reqs->pop_front();
      ++taken;
    }
  }
  if (taken > 0) cv_.notify_all();
  return taken;
}

// True means the caller is done with the request, even when it was dropped as too big, already
// answered or too late. False comes only from a full queue with wait off, tested before any
// counter moves so the same request can be offered again.
bool PreimageStore::Admit(const std::string& rel, const std::string& key, int64_t size, int64_t mtime, bool wait) {
  std::unique_lock<std::mutex> lock(mu_);
  if (dir_.empty() || sealed_) return true;
  if (!wait && queue_.size() >= kPreimageQueueSlots) return false;
  if (size > kPreimageMaxFile) {
    ++nTooBig_;
    return true;
  }
  if (done_.count(key)) return true;
  ++nQueued_;
  // Seal waits for this count to reach zero, so a producer blocked on a full queue still gets its
  // request in before the queue closes.
  ++inflight_;
  cv_.wait(lock, [&] { return queue_.size() < kPreimageQueueSlots || queueClosed_; });
  if (!queueClosed_) {
    queue_.push_back({rel, key, size, mtime});
  }
  --inflight_;
  cv_.notify_all();
  return true;
}

// The order matters: sealed_ turns new producers away, then the admitted ones finish, then
// queueClosed_ lets workers leave. Closing first would make a waiting producer discard its
// request.
void PreimageStore::Seal() {
  std::unique_lock<std::mutex> lock(mu_);
  if (sealed_) return;
  sealed_ = true;
  cv_.wait(lock, [&] { return inflight_ == 0; });
  queueClosed_ = true;
  cv_.notify_all();
}

void PreimageStore::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  if (elapsed_.count() == 0) elapsed_ = std::chrono::steady_clock::now() - started_;
}

void PreimageStore::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return (queue_.empty() && busy_ == 0 && inflight_ == 0) || running_ == 0; });
}

void PreimageStore::Worker() {
  // A worker takes a few jobs at a time, so that the workers and the walk
  // feeding them do not meet on the lock once per file.
  constexpr std::size_t kTakeAtOnce = 16;
  std::vector<Job> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || queueClosed_; });
      // The wait ended with nothing queued, so the queue is closed and no more work can come.
      if (queue_.empty()) {
        --running_;
        cv_.notify_all();
        return;
      }
      // The share is rounded up so that one worker does not empty a short queue: 5 jobs for 2
      // workers give 3, while 100 jobs for 4 give 25, cut to 16.
      std::size_t share = (queue_.size() + static_cast<std::size_t>(workers_) - 1) / static_cast<std::size_t>(workers_);
      std::size_t n = std::min(kTakeAtOnce, share);
      for (; n > 0 && !queue_.empty(); --n) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        if (closing_) continue;
        auto it = done_.find(job.key);
        // One key can be queued twice before its first result is filed. A usable result makes the
        // second job needless, but a failed one lets it try again.
        if (it != done_.end() && it->second.ok()) continue;
        batch.push_back(std::move(job));
      }
      // Raised under the same lock that emptied the queue, so WaitIdle cannot take jobs in
      // progress for finished ones.
      busy_ += static_cast<int>(batch.size());
      cv_.notify_all();
    }
    std::vector<Preimage> made;
    made.reserve(batch.size());
    for (const Job& job : batch) made.push_back(Take(job, false));
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < batch.size(); ++i) PublishLocked(batch[i].key, made[i]);
    busy_ -= static_cast<int>(batch.size());
    cv_.notify_all();
  }
}

// The caller holds mu_. The first usable snapshot of a key stays, since callers may already have
// its path, and a later duplicate is deleted from disk. A failed result can be replaced.
void PreimageStore::PublishLocked(const std::string& key, const Preimage& p) {
  auto it = done_.find(key);
  if (it != done_.end() && it->second.ok()) {
    if (p.ok() && p.file != it->second.file) ::unlink(p.file.c_str());
    return;
  }
  done_[key] = p;
}

// Takes one snapshot and accepts it only if size and modification time match the request both
// before and after the copy. actor marks an immediate request, which may use the whole budget.
Preimage PreimageStore::Take(const Job& j, bool actor) {
  auto raced = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    ++nRaced_;
    return Preimage{};
  };
  auto src = OpenBeneath(root_, j.rel);
  if (!src.ok()) return raced();
  FileState before = StateOfFd(src->get());
  if (before.entry.Size != j.size || before.entry.MTime != j.mtime) return raced();
  std::string dir = Dir();
  if (dir.empty()) return {};
  // The sequence number keeps names apart when two threads snapshot the same key at once; RawSnap
  // opens with O_EXCL and would fail on a shared name.
  std::string dst = dir + "/" + HashPath(j.key) + "-" + Base36(++seq_);
  Preimage p = RawSnap(src->get(), dst, j.size, actor);
  if (!p.ok()) return {};
  // The path and the open descriptor are both checked: a file replaced by rename shows up through
  // the path, one rewritten in place through the descriptor.
  FileState after = StateBeneath(root_, j.rel);
  FileState afterFd = StateOfFd(src->get());
  if (after.regular && after.entry.Size == j.size && after.entry.MTime == j.mtime && afterFd.entry.Size == j.size &&
      afterFd.entry.MTime == j.mtime) {
    p.size = j.size;
    p.mtime = j.mtime;
    return p;
  }
  ::unlink(dst.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  ++nRaced_;
  // RawSnap already counted this snapshot, so its count and, for a copy, its bytes are given back
  // to the budget.
  switch (p.kind) {
    case PreimageKind::kClone: --nClone_; break;
    case PreimageKind::kLink: --nLink_; break;
    case PreimageKind::kCopy:
      --nCopy_;
      copied_ -= j.size;
      break;
    case PreimageKind::kNone: break;
  }
  return {};
}

bool PreimageStore::IndependentOrDrop(int src_fd, const std::string& dst, PreimageKind kind) {
  FileState a = StateOfFd(src_fd), b = StateOf(dst);
  if (!a.exists || !b.exists) return true;  // cannot tell: keep
  if (a.entry.Dev != b.entry.Dev || a.entry.Ino != b.entry.Ino) return true;
  ::unlink(dst.c_str());
  std::lock_guard<std::mutex> lock(mu_);
  ++nNotIndep_;
  if (kind == PreimageKind::kClone) {
    cloneKnown_ = true;
    cloneOK_ = false;
  }
  return false;
}

Preimage PreimageStore::RawSnap(int src_fd, const std::string& dst, int64_t size, bool actor) {
  bool tryClone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tryClone = !noCoW_ && (!cloneKnown_ || cloneOK_);
  }
  if (tryClone) {
    Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool cloned = out.ok() && ::ioctl(out.get(), FICLONE, src_fd) == 0;
    // Saved before the descriptor is closed, because closing may change errno.
    int err = errno;
    out = Fd();
    if (!cloned) {
      ::unlink(dst.c_str());
      // These errors say the volume or kernel cannot clone here, so later files skip the attempt.
      // Other errors only send this one file to the copy below.
      if (err == EOPNOTSUPP || err == ENOTTY || err == EINVAL || err == EXDEV || err == ENOSYS) {
        std::lock_guard<std::mutex> lock(mu_);
        cloneKnown_ = true;
        cloneOK_ = false;
      }
    } else if (StateOf(dst).entry.Size == size && IndependentOrDrop(src_fd, dst, PreimageKind::kClone)) {
      std::lock_guard<std::mutex> lock(mu_);
      cloneKnown_ = true;
      cloneOK_ = true;
      ++nClone_;
      return {dst, PreimageKind::kClone, size, 0};
    } else {
      ::unlink(dst.c_str());
    }
  }
  int64_t limit = budget_;
  // Background copies leave 32 MiB for immediate requests: a 64 MiB budget lets them use 32 MiB.
  // When the budget is no larger than the reserve they get half, so 1 MiB gives 512 KiB.
  if (!actor) limit = budget_ - kPreimageActorReserve > 0 ? budget_ - kPreimageActorReserve : budget_ / 2;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (copied_ + size > limit) {
      ++nBudget_;
      return {};
    }
    // Charged before copying, so that threads working at once cannot pass the limit together. Each
    // failure path below returns the bytes.
    copied_ += size;
  }
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = out.ok() && CopyExactly(src_fd, out.get(), size);
  // close can report a write error that write did not, so its result decides as well.
  if (out.ok() && ::close(out.release()) != 0) ok = false;
  if (!ok) {
    ::unlink(dst.c_str());
    std::lock_guard<std::mutex> lock(mu_);
    copied_ -= size;
    ++nFail_;
    return {};
  }
  if (!IndependentOrDrop(src_fd, dst, PreimageKind::kCopy)) {
    std::lock_guard<std::mutex> lock(mu_);
    copied_ -= size;
    return {};
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++nCopy_;
  return {dst, PreimageKind::kCopy, size, 0};
}

// Does not look at sealed_, so it still works after Seal, and a key whose earlier attempt failed
// is tried again.
Preimage PreimageStore::SnapNow(const std::string& rel, const std::string& key, int64_t size, int64_t mtime) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (dir_.empty()) return {};
    if (size > kPreimageMaxFile) {
      ++nTooBig_;
      return {};
    }
    auto it = done_.find(key);
    if (it != done_.end() && it->second.ok()) return it->second;
    ++nQueued_;
  }
  Preimage p = Take({rel, key, size, mtime}, true);
  std::lock_guard<std::mutex> lock(mu_);
  PublishLocked(key, p);
  auto it = done_.find(key);
  // Returns what is filed, not p: a worker may have published the same key first, and then p's
  // file has just been deleted.
  return it == done_.end() ? Preimage{} : it->second;
}

Preimage PreimageStore::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = done_.find(key);
  return it == done_.end() ? Preimage{} : it->second;
}

// done_ keeps its entries after Close, so Get can return a path that no longer exists; this checks
// the file first.
Preimage PreimageStore::BaselineFor(const std::string& key) {
  Preimage p = Get(key);
  return p.fresh() ? p : Preimage{};
}

std::string PreimageStore::Degraded() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> parts;
  auto add = [&](int64_t n, const std::string& text) {
    if (n > 0) parts.push_back(std::to_string(n) + text);
  };
  add(nTooBig_, " 个文件超过 8 MB，只报「内容变了/新建/删除/改名」不逐行 diff");
  add(nBudget_, " 个文件所在的卷不支持写时复制，为它们留一份内容基线要真占磁盘，超出 " + std::to_string(budget_ / 1048576) +
                    " MB 预算的没留");
  add(nNotIndep_, " 个文件拍回来的基线和原文件是同一份（共用 inode），已作废没留内容基线");
  add(nRaced_, " 个文件在拍基线之前就被改过了，只按大小与修改时间判断有没有被动过");
  add(nFail_, " 个文件读不动，没留内容基线");
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "；";
    out += p;
  }
  return out;
}

std::string PreimageStore::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  // Until a first attempt settles the matter, cloning is reported as on.
  const char* mode = noCoW_ ? "OFF(强制)" : (!cloneKnown_ || cloneOK_) ? "on" : "off(卷不支持)";
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "preimage 排队=%lld cow=%s clone=%lld link=%lld copy=%lld(%.1fMB) 超大=%lld 超预算=%lld 抢跑=%lld "
                "非独立=%lld 失败=%lld 用时=%lldms 并发=%d",
                static_cast<long long>(nQueued_), mode, static_cast<long long>(nClone_),
                static_cast<long long>(nLink_), static_cast<long long>(nCopy_),
                static_cast<double>(copied_) / 1048576.0, static_cast<long long>(nTooBig_),
                static_cast<long long>(nBudget_), static_cast<long long>(nRaced_),
                static_cast<long long>(nNotIndep_), static_cast<long long>(nFail_),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count()),
                workers_);
  return buf;
}

// closing_ goes first so that workers discard queued jobs instead of copying them. The folder is
// removed only after the last worker has left. A second call finds dir_ empty and removes nothing.
void PreimageStore::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  Seal();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dir.swap(dir_);
  }
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace changes
