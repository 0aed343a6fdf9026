#include "runtimes/proc_tree.h"

#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <cerrno>
#include <sys/wait.h>
#endif

namespace runtimes {

namespace {

// One adopted child: done once its exit was seen and its leftovers stopped.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

std::mutex g_mu;
std::map<platform::Pid, std::shared_ptr<Watch>> g_watches;

void Finish(platform::Pid pid, const std::shared_ptr<Watch>& w) {
  {
    std::lock_guard<std::mutex> lock(w->mu);
    w->done = true;
  }
  w->cv.notify_all();
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_watches.find(pid);
  // A newer adoption of the same pid keeps its row.
  if (it != g_watches.end() && it->second == w) g_watches.erase(it);
}

}  // namespace

void KillProcessGroup(platform::Pid pid) {
  if (pid < 1) return;
  platform::KillProcessTree(pid, kTreeStopGrace);
}

base::Error AdoptRuntimeProcess(platform::Pid pid) {
  if (pid < 1) return base::Error::New("pid=" + std::to_string(pid) + " 不合法", "invalid");
#if defined(_WIN32)
  // The platform layer put the child in its job when it started it.
  return {};
#else
  // The child must still be ours and not yet reaped: it is then either
  // running or a zombie, and its pid cannot have been reused.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return base::Error::FromErrno(errno, "pid=" + std::to_string(pid) + " 不是本进程可等待的子进程");
  }
  auto w = std::make_shared<Watch>();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_watches[pid] = w;
  }
  std::thread([pid, w] {
    siginfo_t si{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    // Exited but not reaped: the pid still names this child, so its group
    // and the descendants it left behind can be stopped safely.
    if (rc == 0) platform::KillProcessTree(pid, std::chrono::milliseconds(200));
    Finish(pid, w);
  }).detach();
  return {};
#endif
}

void AttachProcessTree(platform::Pid pid) {
  if (pid < 1) return;
  if (auto err = AdoptRuntimeProcess(pid)) {
    std::cerr << "⚠️  Runtime pid=" << pid << " 没能挂进进程树跟踪：" << err.message()
              << "——停它时只能按进程组停，孙进程可能杀不干净\n";
  }
}

void WaitTreeReaped(platform::Pid pid) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_watches.find(pid);
    if (it == g_watches.end()) return;
    w = it->second;
  }
  std::unique_lock<std::mutex> lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
}

std::vector<std::string> TaskkillArgv(platform::Pid pid, const std::string& found_on_path,
                                      const std::string& system_root) {
  std::string prog = found_on_path;
  if (prog.empty()) {
    std::string root = system_root.empty() ? "C:\\Windows" : system_root;
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    prog = root + "\\System32\\taskkill.exe";
  }
  return {prog, "/T", "/F", "/PID", std::to_string(pid)};
}

}  // namespace runtimes
