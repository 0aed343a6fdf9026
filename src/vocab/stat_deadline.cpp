/*
 * Asks for a file's status without letting a hung drive or share block the caller. The call runs
 * on a detached worker thread while the caller waits for a limited time; on a timeout the path's
 * root is remembered as dead and later requests under it fail at once. Roots counted as local are
 * never marked, so one slow answer there does not shut off the rest.
 */
#include "vocab/stat_deadline.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/text.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace vocab {
namespace {

// 1.5 seconds, counted from the submit, so time spent in the queue is included.
constexpr auto kDeadline = std::chrono::nanoseconds(1'500'000'000);
// Workers beyond this many stuck calls are not started; a request then waits
// in the queue and times out like a hung call.
constexpr int kMaxWorkers = 8;

// Returns 0 or an errno value. A failure that carries no system error becomes ENOENT, since 0
// would read as success.
int SystemStat(const std::string& path, FileStatus* out) {
  auto st = platform::StatPath(path);
  if (!st.ok()) return st.error().sys_errno() != 0 ? st.error().sys_errno() : ENOENT;
  out->is_dir = st->kind == platform::EntryKind::kDir;
  out->is_regular = st->kind == platform::EntryKind::kFile;
  out->size = static_cast<std::uint64_t>(st->size);
  return 0;
}

// One status request; shared between the caller and the worker so that a
// late answer has somewhere to go after the caller gave up.
struct Request {
  // An owned copy, because the worker may read it after the caller has returned and its view is
  // gone.
  std::string path;
  StatFunction stat;  // empty: the system's call
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int err = 0;
  FileStatus info;
};

class Pool {
 public:
  // A notified worker counts as idle until it wakes, but its request is also still queued, so the
  // comparison holds: with one idle worker and two requests queued, 2 > 1 starts another thread.
  // At the worker limit with nobody idle the notification wakes no one, and the request is taken
  // when a worker comes back to the queue.
  void Submit(std::shared_ptr<Request> r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
    // Every queued request needs a free worker of its own: one stuck behind
    // a hanging call would time out for nothing.
    if (queue_.size() > static_cast<std::size_t>(idle_) && workers_ < kMaxWorkers) {
      ++workers_;
      std::thread([this] { Work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      // The predicate is tested before sleeping, so a request queued while this worker was busy is
      // not missed.
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto r = std::move(queue_.front());
      queue_.pop_front();
      // The pool must be unlocked during the call, or one hanging call would block each Submit and
      // the other workers.
      lock.unlock();
      // Filled locally and copied under the request's lock, so the caller never sees a
      // half-written result.
      FileStatus info;
      int err = r->stat ? r->stat(r->path, &info) : SystemStat(r->path, &info);
      {
        std::lock_guard rl(r->mu);
        r->err = err;
        r->info = info;
        r->done = true;
      }
      r->cv.notify_all();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  int workers_ = 0;
  int idle_ = 0;
};

// Never destroyed: detached workers may still use it while the process ends.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

// Guards the set below; lookups share it, and only marking a root takes it exclusively.
std::shared_mutex dead_mu;
std::set<std::string>& DeadRoots() {
  static auto* s = new std::set<std::string>;
  return *s;
}

// Worked out once, at first use, so a later change of the working folder has no effect. "/" is
// always in, which exempts each path that has neither a drive letter nor a leading double
// backslash.
const std::set<std::string>& LocalRoots() {
  static const std::set<std::string>* roots = [] {
    auto* s = new std::set<std::string>{"/"};
    if (auto cwd = platform::CurrentDir(); cwd.ok()) s->insert(StatRootOf(*cwd));
    if (auto exe = platform::ExecutablePath(); exe.ok()) s->insert(StatRootOf(*exe));
    return s;
  }();
  return *roots;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string StatRootOf(std::string_view path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    std::string_view rest = path.substr(2);
    std::size_t a = rest.find('\\');
    if (a != std::string_view::npos) {
      std::size_t b = rest.find('\\', a + 1);
      std::string_view server = rest.substr(0, a);
      std::string_view share = rest.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
      if (!server.empty() && !share.empty()) {
        return base::AsciiLower("\\\\" + std::string(server) + "\\" + std::string(share));
      }
    }
    return base::AsciiLower(path);
  }
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') {
    return std::string(1, LowerAscii(path[0])) + ":\\";
  }
  return "/";
}

bool IsLocalRoot(std::string_view root) { return LocalRoots().count(std::string(root)) > 0; }

void MarkDeadRoot(std::string_view path) {
  std::string root = StatRootOf(path);
  if (IsLocalRoot(root)) return;
  std::unique_lock lock(dead_mu);
  DeadRoots().insert(std::move(root));
}

bool RootIsDead(std::string_view path) {
  std::string root = StatRootOf(path);
  std::shared_lock lock(dead_mu);
  return DeadRoots().count(root) > 0;
}

// The error is ETIMEDOUT both for a fresh timeout and for a root already dead; timed_out tells
// these from an error the call itself returned.
StatOutcome StatWithDeadline(std::string_view path, StatFunction stat) {
  StatOutcome out;
  if (RootIsDead(path)) {
    out.error = ETIMEDOUT;
    out.timed_out = true;
    return out;
  }
  auto r = std::make_shared<Request>();
  r->path = std::string(path);
  r->stat = std::move(stat);
  // Passes a copy of the pointer, so the request outlives whichever side finishes first.
  ThePool().Submit(r);
  std::unique_lock lock(r->mu);
  if (!r->cv.wait_for(lock, kDeadline, [&] { return r->done; })) {
    // Released first, so that a late worker can deliver its answer without waiting for the root to
    // be marked.
    lock.unlock();
    MarkDeadRoot(path);
    out.error = ETIMEDOUT;
    out.timed_out = true;
    return out;
  }
  out.ok = r->err == 0;
  out.error = r->err;
  if (out.ok) out.info = r->info;
  return out;
}

}  // namespace vocab
