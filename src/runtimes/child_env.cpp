#include "runtimes/child_env.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/unicode.h"
#include "platform/capture.h"
#include "platform/fs_boundary.h"
#include "platform/os.h"
#include "platform/process.h"
#include "runtimes/probe_wrap.h"

namespace runtimes {

const std::vector<std::string>& ChildEnvAllowList() {
  static const std::vector<std::string> list = {
      "MARROWBAY_EXEC_GATE",     "MARROWBAY_EXEC_GUARD_BIN", "MARROWBAY_CONFIG_DIR",   "MARROWBAY_TOOL_WORKSPACE",
      "MARROWBAY_TOOL_TASK",     "MARROWBAY_TOOL_PERMS",     "MARROWBAY_TOOL_JOURNAL",
  };
  return list;
}

bool IsMarrowBayEnvName(std::string_view name, bool fold) {
  constexpr std::string_view kPrefix = "MARROWBAY_";
  if (name.size() < kPrefix.size()) return false;
  std::string_view head = name.substr(0, kPrefix.size());
  if (!fold) return head == kPrefix;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = head[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

std::vector<std::string> ScrubSecretsIn(const std::vector<std::string>& env, const std::vector<std::string>& allow,
                                        bool fold) {
  if (env.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) {
      out.push_back(e);
      continue;
    }
    std::string_view name(e.data(), eq);
    if (!IsMarrowBayEnvName(name, fold)) {
      out.push_back(e);
      continue;
    }
    for (const auto& a : allow) {
      if (fold ? base::EqualFold(a, name) : a == name) {
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> RuntimeProcEnv(const std::optional<std::vector<std::string>>& env) {
  return ScrubSecretsIn(env ? *env : platform::Environ(), ChildEnvAllowList(), true);
}

std::string ProbeText(std::string_view bin, const std::vector<std::string>& args) {
  std::string_view base = bin;
  auto slash = base.find_last_of("/\\");
  if (slash != std::string_view::npos) base = base.substr(slash + 1);
  std::string s(base);
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

namespace {

// The output of a probe, read on a thread of its own. The thread holds this
// state, so a reader that is still blocked when the probe gives up (a pipe
// handed to a process outside the tree) can be left behind safely.
struct ProbeReader {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  platform::BoundedCapture out{kProbeCaptureHead, kProbeCaptureTail};
};

// The start of a probe that was given no wrap on a host that confines
// probes: nothing is started.
class RefusedProbeStarter final : public SandboxStarter {
 public:
  base::Result<std::unique_ptr<platform::Process>> Start(const platform::CancelToken&,
                                                         const platform::ProcessSpec&) override {
    return base::Error::New(kProbeWithoutWrap, "boundary_refused");
  }
};

}  // namespace

ProbeWrap ProbeWrap::Unconfined() {
  return ProbeWrap([](const PreparedCommand& cmd) { return SandboxWrap{cmd, {}, nullptr}; });
}

bool HostHasProbeBoundary() {
  return platform::HostOs() == platform::Os::kLinux && platform::ProbeFsBoundary().available;
}

SandboxWrap ProbeWrap::Wrap(const PreparedCommand& cmd) const {
  if (fn_) return fn_(cmd);
  if (!HostHasProbeBoundary()) return SandboxWrap{cmd, {}, nullptr};
  return SandboxWrap{cmd, kProbeWithoutWrap, std::make_shared<RefusedProbeStarter>()};
}

ProbeRun RunProbeCommand(const platform::CancelToken& ctx, const ProbeWrap& wrap, const std::string& bin,
                         const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::optional<std::vector<std::string>>& env) {
  ProbeRun r;
  PreparedCommand cmd;
  cmd.program = bin;
  cmd.args = args;
  cmd.env = RuntimeProcEnv(env);
  const SandboxWrap w = wrap.Wrap(cmd);
  platform::ProcessSpec spec;
  spec.program = w.cmd.program;
  spec.args = w.cmd.args;
  spec.env = w.cmd.env;
  spec.dir = w.cmd.dir;
  spec.out = platform::Stdio::Pipe();
  spec.err = platform::Stdio::SameAsStdout();
  spec.hide_window = true;
  auto started = w.starter ? w.starter->Start(ctx, spec) : platform::StartProcess(spec);
  if (!started.ok()) {
    r.startError = started.error().message();
    return r;
  }
  auto proc = std::move(started).value();
  auto reader = std::make_shared<ProbeReader>();
  std::thread([reader, pipe = std::shared_ptr<platform::PipeEnd>(proc->TakeStdout())] {
    char buf[8192];
    for (;;) {
      auto n = pipe->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      std::lock_guard<std::mutex> lock(reader->mu);
      if (reader->abandoned) break;
      reader->out.Append(std::string_view(buf, *n));
    }
    std::lock_guard<std::mutex> lock(reader->mu);
    reader->done = true;
    reader->cv.notify_all();
  }).detach();

  // The probe's tree is bound to its start: when the program exits, what it
  // left running is stopped and the wait returns with it; at the limit the
  // whole tree is stopped.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<platform::ExitStatus> status;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (ctx.Cancelled() || now >= deadline) {
      r.timedOut = true;
      break;
    }
    auto step = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(50), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    auto w = proc->WaitFor(step);
    if (!w.ok()) {
      r.startError = w.error().message();
      break;
    }
    if (*w) {
      status = **w;
      break;
    }
  }
  if (!status) {
    proc->KillTree(kProbeStopGrace);
    (void)proc->Wait();
  }
  // Every process of the tree is gone, so the pipe is at its end unless
  // something outside the tree holds it: that is not waited for long.
  std::unique_lock<std::mutex> lock(reader->mu);
  reader->cv.wait_for(lock, kProbeReadMargin, [&] { return reader->done; });
  reader->abandoned = true;
  r.output = reader->out.Text([](std::uint64_t dropped) {
    return "…… 输出太长，中间 " + std::to_string(dropped) + " 字节没有留存 ……";
  });
  reader->out.Clear();
  if (status) r.exitCode = status->code;
  return r;
}

}  // namespace runtimes
