/*
 * Finds out whether a project folder answers within a time limit and turns the result into an
 * error with advice. EnsureWorkdirReachable reads the limit from the environment, has ProbeWorkdir
 * look at the folder on a detached thread, and passes the outcome to WorkdirProbeError. The
 * outcome string links the two steps: it selects the message, and ProtectedFolderLabel selects
 * between the macOS advice and the general one.
 */
#include "executor/workdir_probe.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "executor/terminal_plain.h"
#include "front/usage.h"
#include "platform/dir_list.h"
#include "platform/file.h"
#include "platform/os.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

// Handed from the probing thread to the waiting one; `mu` guards the other fields.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool is_dir = false;
  base::Error err;  // of the failed step
};

}  // namespace

std::chrono::nanoseconds WorkdirProbeTimeout(std::string_view value) {
  auto d = base::ParseDuration(vocab::text::TrimSpace(value));
  if (d.ok() && d->count() > 0) return *d;
  return std::chrono::seconds(5);
}

WorkdirProbe ProbeWorkdir(const std::string& path, std::chrono::nanoseconds limit) {
  WorkdirProbe p;
  p.path = path;
  auto start = std::chrono::steady_clock::now();
  // Shared ownership, because after a timeout the detached thread may still write its answer when
  // this function has returned. For the same reason the lambda copies `path`.
  auto ans = std::make_shared<Answer>();
  std::thread([ans, path] {
    base::Error err;
    bool is_dir = false;
    auto st = platform::StatPath(path);
    if (!st.ok()) {
      err = st.error();
    } else if (st->kind == platform::EntryKind::kDir) {
      is_dir = true;
      // Reading a folder's attributes can succeed where listing it is refused, so both are tried.
      err = platform::CheckListable(path);
    }
    // Locked only after the file system calls: a hanging call must not hold the mutex, which the
    // waiter needs to get back to return on time.
    std::lock_guard<std::mutex> lock(ans->mu);
    ans->done = true;
    ans->is_dir = is_dir;
    ans->err = err;
    ans->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(ans->mu);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  bool done = ans->cv.wait_for(lock, limit, [&] { return ans->done; });
  p.took = std::chrono::steady_clock::now() - start;
  if (!done) {
    p.outcome = "timeout";
    return p;
  }
  // Tested before the general error, which would otherwise report a missing folder as "denied".
  if (ans->err.Is("not_found")) {
    p.outcome = "missing";
    p.error = ans->err;
    return p;
  }
  if (ans->err) {
    p.outcome = "denied";
    p.error = ans->err;
    return p;
  }
  p.outcome = ans->is_dir ? "ok" : "not_dir";
  return p;
}

std::string ProtectedFolderLabel(std::string_view path, std::string_view home) {
  if (home.empty()) return {};
  static const std::pair<const char*, const char*> kFolders[] = {
      {"/Documents", "文稿文件夹（Documents）"},
      {"/Desktop", "桌面文件夹（Desktop）"},
      {"/Downloads", "下载文件夹（Downloads）"},
  };
  for (const auto& [folder, label] : kFolders) {
    std::string base = std::string(home) + folder;
    // The character after the prefix must be a slash, so "/Users/me/Downloadsx" does not count as
    // lying in Downloads.
    if (path == base || (path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/')) {
      return label;
    }
  }
  return {};
}

base::Error WorkdirProbeError(const WorkdirProbe& p, std::string_view home, std::string_view prog) {
  const std::string pr(prog);
  if (p.outcome == "ok") return {};
  if (p.outcome == "missing") {
    return base::Error::New("工作目录不在了：" + p.path + "\n  它可能被移走或删掉了。搬过家的话：" + pr +
                            " workspace relocate <新路径>");
  }
  if (p.outcome == "not_dir") return base::Error::New("工作目录不是一个目录：" + p.path);
  // Left here are "timeout" and "denied", which differ in their first line but share the advice
  // below.
  std::string text;
  if (p.outcome == "timeout") {
    // Rounding to a millisecond keeps the text short: 5.0034 s is shown as 5.003s.
    text = "碰不到工作目录，等了 " + base::FormatDuration(RoundTo(p.took, std::chrono::milliseconds(1))) +
           " 没有回应：" + p.path + "\n";
  } else {
    text = "碰不到工作目录：" + p.path + "（" + p.error.message() + "）\n";
  }
  std::string label = ProtectedFolderLabel(p.path, home);
  if (!label.empty()) {
    text += "  这个目录在 macOS 的" + label + "下，需要单独授权。\n";
    text += "  常驻是由 launchd 起的，它拿不到你在终端里那份授权，\n";
    text += "  而系统在后台**弹不出授权框** —— 所以它只会一直等，不会报错。\n";
    text += "  去开：系统设置 → 隐私与安全性 → 文件与文件夹 → 找到 vantrel，\n";
    text += "        把" + label + "打开；找不到 vantrel 就在\n";
    text += "        隐私与安全性 → 完全磁盘访问权限 里把它加进去。\n";
    text += "  开完重装一次常驻：" + pr + " daemon install --force\n";
    text += "  不想授权的话，把工作区挪到不受保护的位置也行（例如 ~/Code/...），\n";
    text += "  然后 " + pr + " workspace relocate <新路径>";
  } else {
    text += "  这多半是权限或者网络盘的问题。目录换到本地非受保护位置试试：\n";
    text += "  " + pr + " workspace relocate <新路径>";
  }
  return base::Error::New(text);
}

base::Error EnsureWorkdirReachable(const std::string& path) {
  if (vocab::text::TrimSpace(path).empty()) return {};
  const char* env = std::getenv("MARROWBAY_WORKDIR_PROBE_TIMEOUT");
  WorkdirProbe p = ProbeWorkdir(path, WorkdirProbeTimeout(env ? env : ""));
  const char* home = std::getenv("HOME");
  // The macOS advice names folders only macOS protects.
  std::string h = platform::HostOs() == platform::Os::kDarwin && home ? home : "";
  return WorkdirProbeError(p, h, front::ProgName());
}

}  // namespace executor
