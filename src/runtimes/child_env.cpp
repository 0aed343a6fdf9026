#include "runtimes/child_env.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/unicode.h"
#include "platform/process.h"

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

ProbeRun RunProbeCommand(const platform::CancelToken& ctx, const std::string& bin,
                         const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::optional<std::vector<std::string>>& env) {
  ProbeRun r;
  platform::ProcessSpec spec;
  spec.program = bin;
  spec.args = args;
  spec.env = RuntimeProcEnv(env);
  spec.out = platform::Stdio::Pipe();
  spec.err = platform::Stdio::SameAsStdout();
  spec.hide_window = true;
  auto started = platform::StartProcess(spec);
  if (!started.ok()) {
    r.startError = started.error().message();
    return r;
  }
  auto proc = std::move(started).value();
  auto out = proc->TakeStdout();
  std::string collected;
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      auto n = out->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      collected.append(buf, *n);
    }
    readerDone = true;
  });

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
    proc->KillTree(std::chrono::milliseconds(200));
    (void)proc->Wait();
  } else {
    // A process left behind by the command may still hold the pipe open.
    while (!readerDone && !ctx.Cancelled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!readerDone) proc->KillTree(std::chrono::milliseconds(200));
  }
  reader.join();
  r.output = std::move(collected);
  if (status) r.exitCode = status->code;
  return r;
}

}  // namespace runtimes
