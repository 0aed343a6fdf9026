/*
 * Keeps the machine record in force and runs child programs from it. Lookups, the home folder,
 * output targets and child environments read M() at the time of the call, so a ScopedMachine
 * changes them all at once. Captured and streamed runs go through RunWith, where one thread drains
 * the pipe while the caller's thread watches for exit, cancellation and the time limit. A
 * background RunCommand bypasses RunWith and leaves the program to a detached waiter.
 */
#include "provision/machine.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

// Guards the pointer to the record, not the record's fields. M() hands out a reference after
// unlocking, so that reference must not be kept beyond the life of the ScopedMachine it came from.
std::mutex g_mu;
// A function-local static is built on first use, so M() also works during static initialization.
// Callers hold g_mu.
std::shared_ptr<Machine>& Current() {
  static std::shared_ptr<Machine> m;
  return m;
}

std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = M().env;
  env.insert(env.end(), extra.begin(), extra.end());
  return platform::DedupEnv(env, M().Os());
}

// Starts argv in the machine's environment plus `extraEnv`, without
// standard input and with no console window.
base::Result<std::unique_ptr<platform::Process>> Start(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& extraEnv, platform::Stdio out,
                                                      platform::Stdio err) {
  // Must come first: argv[0] and argv.begin() + 1 below are invalid for an empty list.
  if (argv.empty()) return base::Error::New("没有要运行的程序", "invalid");
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = ChildEnv(extraEnv);
  spec.out = std::move(out);
  spec.err = std::move(err);
  spec.hide_window = true;
  return platform::StartProcess(spec);
}

// Starts, pumps standard output into `onOut`, waits at most `limit`.
CommandRun RunWith(const platform::CancelToken& ctx, const std::vector<std::string>& argv,
                   std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv, platform::Stdio err,
                   const std::function<void(std::string_view)>& onOut) {
  CommandRun r;
  auto started = Start(argv, extraEnv, platform::Stdio::Pipe(), std::move(err));
  if (!started.ok()) {
    r.err = started.error();
    return r;
  }
  auto proc = std::move(started).value();
  auto out = proc->TakeStdout();
  std::atomic<bool> readerDone{false};
  // Reads on its own thread because a child blocks once the pipe is full, and would then never
  // exit while this thread waits for it. onOut therefore runs on the reader thread, one call at a
  // time.
  std::thread reader([&] {
    char buf[16384];
    for (;;) {
      auto n = out->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      onOut(std::string_view(buf, *n));
    }
    readerDone = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<platform::ExitStatus> status;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Checked before waiting, so a zero limit or an already cancelled token stops the program at
    // once.
    if (ctx.Cancelled() || now >= deadline) break;
    // Steps of at most 200 ms let a cancellation be noticed soon. The cast drops fractions, so the
    // extra millisecond avoids zero-length waits near the end: with 0.4 ms left the step is 1 ms,
    // not 0.
    auto step = std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(200), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                            std::chrono::milliseconds(1));
    auto w = proc->WaitFor(step);
    if (!w.ok()) {
      r.err = w.error();
      break;
    }
    // An empty optional means the program is still running.
    if (*w) {
      status = **w;
      break;
    }
  }
  if (!status) {
    // Ending the whole tree also closes its ends of the pipe; otherwise the reader could stay
    // blocked and the join below would hang.
    proc->KillTree(std::chrono::milliseconds(300));
    (void)proc->Wait();
    // An error from WaitFor is kept. If the token is cancelled and the time is up as well,
    // cancellation is reported and timedOut stays false.
    if (!r.err) {
      if (ctx.Cancelled()) {
        r.err = ctx.Err();
      } else {
        r.timedOut = true;
        // Whole seconds, rounded down: a limit of 1500 ms is reported as 1.
        r.err = base::Error::New("signal: killed（超过 " + std::to_string(limit.count() / 1000) + " 秒的时限）",
                                 "timeout");
      }
    }
  } else {
    // A program left running by the command may hold the pipe open: give it
    // a moment, then stop the tree.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!readerDone && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Has to happen before the join, which would otherwise last as long as the leftover program.
    // The command's own status is already stored, so this kill does not turn a success into a
    // failure.
    if (!readerDone) proc->KillTree(std::chrono::milliseconds(200));
    r.exitCode = status->code;
    if (!status->ok()) r.err = base::Error::New(status->ToString(), "exit");
  }
  // After the join no more onOut calls can come, so callers may use what they collected without a
  // lock.
  reader.join();
  return r;
}

}  // namespace

// platform::EnvValue's answer without building a key per entry: every
// probe asks for PATH (and on Windows PATHEXT) several times per tool.
std::string Machine::Getenv(std::string_view name) const {
  // A leading "=" belongs to the name (Windows per-drive folders "=C:=C:\x").
  const std::size_t cut = name.find('=', 1);
  // "PATH=x" is looked up as PATH, while "=C:" keeps its leading sign because the search starts at
  // index 1.
  if (cut != std::string_view::npos) name = name.substr(0, cut);
  // Depends on the machine's system word, not on the host, so a test posing as Windows gets
  // case-insensitive names.
  const bool fold = Os() == platform::Os::kWindows;
  auto same = [fold](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (!fold) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };
  // Searched from the end, so the last entry of a name wins: after PATH=/a and PATH=/b the answer
  // is /b. This is why tests can override a variable with push_back.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string_view e = *it;
    const std::size_t eq = e.find('=', 1);
    if (eq == std::string_view::npos || !same(e.substr(0, eq), name)) continue;
    // Only the first separator counts: A=b=c gives "b=c".
    return std::string(e.substr(eq + 1));
  }
  return {};
}

Machine RealMachine() {
  Machine m;
  m.os = std::string(platform::HostOsWord());
  m.arch = std::string(platform::HostArchWord());
  m.env = platform::Environ();
  m.runningAsRoot = [] { return platform::RunningAsSuperuser(); };
  m.hasSystemd = [] { return platform::IsFolder("/run/systemd/system"); };
  m.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return m;
}

const Machine& M() {
  std::lock_guard lock(g_mu);
  auto& cur = Current();
  // Built on first need. A ScopedMachine created before that saves a null pointer, and once it is
  // restored the next call reads the real machine afresh.
  if (!cur) cur = std::make_shared<Machine>(RealMachine());
  return *cur;
}

ScopedMachine::ScopedMachine(Machine m) : cur_(std::make_shared<Machine>(std::move(m))) {
  std::lock_guard lock(g_mu);
  // Each scope remembers the one it replaced, so nested scopes must end in reverse order of
  // creation.
  prev_ = Current();
  Current() = cur_;
}
ScopedMachine::ScopedMachine() : ScopedMachine(RealMachine()) {}
ScopedMachine::~ScopedMachine() {
  std::lock_guard lock(g_mu);
  Current() = prev_;
}

base::Result<std::string> LookPath(std::string_view name) {
  const Machine& m = M();
  return platform::LookPath(name, m.Getenv("PATH"), m.Os(), m.Getenv("PATHEXT"));
}

bool LookOK(std::string_view name) {
  auto p = LookPath(name);
  return p.ok() && !vocab::text::TrimSpace(*p).empty();
}

std::string UserHomeForToolchains() {
  const Machine& m = M();
  std::string h(vocab::text::TrimSpace(m.Getenv("USERPROFILE")));
  if (!h.empty()) return h;
  h = std::string(vocab::text::TrimSpace(m.Getenv("HOME")));
  if (!h.empty()) return h;
  // The host's account database is asked only when the machine has the host's system word. A
  // record posing as another system gets "" instead of a home folder that does not belong to it.
  if (m.os == platform::HostOsWord()) {
    auto home = platform::HomeDir();
    if (home.ok()) return std::string(vocab::text::TrimSpace(*home));
  }
  return {};
}

void WriteInstallOutput(std::string_view text, const InstallOutput& output) {
  if (output) return output(text);
  const Machine& m = M();
  if (m.installOutput) return m.installOutput(text);
  platform::WriteToStdout(text);
}

void WriteNotice(std::string_view text) {
  const Machine& m = M();
  if (m.notice) return m.notice(text);
  platform::WriteToStderr(text);
}

CommandRun RunCaptured(const platform::CancelToken& ctx, const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv) {
  std::string collected;
  // Both streams share one pipe, so error text stays in place among the normal output.
  CommandRun r = RunWith(ctx, argv, limit, extraEnv, platform::Stdio::SameAsStdout(),
                         [&](std::string_view s) { collected.append(s); });
  r.output = std::move(collected);
  return r;
}

CommandRun RunStdoutOnly(const platform::CancelToken& ctx, const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit) {
  std::string collected;
  CommandRun r = RunWith(ctx, argv, limit, {}, platform::Stdio::Null(), [&](std::string_view s) { collected.append(s); });
  r.output = std::move(collected);
  return r;
}

CommandRun RunToInstallOutput(const platform::CancelToken& ctx, const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit, const InstallOutput& output) {
  // `output` is called from the reader thread, not the caller's. Holding it by reference is fine
  // because RunWith joins that thread before it returns.
  return RunWith(ctx, argv, limit, {}, platform::Stdio::Inherit(),
                 [&output](std::string_view s) { WriteInstallOutput(s, output); });
}

CommandRun RunCommand(const platform::CancelToken& ctx, const std::vector<std::string>& argv, bool background,
                      std::chrono::milliseconds limit) {
  // Keeps Debian package tools from asking questions, which nobody could answer without standard
  // input.
  const std::vector<std::string> extra = {"DEBIAN_FRONTEND=noninteractive"};
  if (!background) {
    CommandRun r = RunCaptured(ctx, argv, limit, extra);
    // Keeps the tail, where a failing command usually says why. Exactly 4000 bytes pass unchanged;
    // 4100 lose their first 100 and gain the mark. The cut counts bytes and may split a character.
    if (r.output.size() > 4000) r.output = "…" + r.output.substr(r.output.size() - 4000);
    return r;
  }
  CommandRun r;
  // Neither `ctx` nor `limit` applies from here on. The result reports only a failed start, and
  // exitCode stays -1.
  auto started = Start(argv, extra, platform::Stdio::Null(), platform::Stdio::Null());
  if (!started.ok()) {
    r.err = started.error();
    return r;
  }
  std::shared_ptr<platform::Process> proc(std::move(started).value().release());
  // Destroying a Process stops its tree; the waiter keeps it alive until the
  // program ends on its own.
  std::thread([proc] { (void)proc->Wait(); }).detach();
  return r;
}

}  // namespace provision
