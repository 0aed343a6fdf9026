#include "runtimes/launch.h"

#include <iostream>
#include <mutex>
#include <thread>

#include "base/step_trace.h"
#include "platform/capture.h"
#include "platform/paths.h"
#include "runtimes/child_env.h"
#include "runtimes/daemon_homes.h"
#include "runtimes/proc_tree.h"
#include "runtimes/winargs.h"

namespace runtimes {

// ---------------------------------------------------------------- services

namespace {

std::mutex g_svc_mu;
LaunchServices g_svc;

std::string DefaultBoundaryLine(const std::string& description, const std::string& noBoundaryWhy) {
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
  if (!blank(description)) return description;
  return "无 —— " + (blank(noBoundaryWhy) ? std::string("这台机器上没有启用 OS 边界") : noBoundaryWhy);
}

}  // namespace

void SetLaunchServices(LaunchServices s) {
  std::lock_guard<std::mutex> lock(g_svc_mu);
  g_svc = std::move(s);
}

LaunchServices GetLaunchServices() {
  std::lock_guard<std::mutex> lock(g_svc_mu);
  return g_svc;
}

// ---------------------------------------------------------------- helpers

std::string CaptureCutNote(std::uint64_t dropped) {
  return "…… 输出太长，中间 " + std::to_string(dropped) + " 字节没有留存（只留了开头和结尾）……";
}

void EmitProgress(RuntimeAdapter& adapter, std::string_view line, const ProgressFn& progress, ProgressList& items) {
  if (!progress) return;
  items.Clear();
  adapter.ProgressInto(line, items);
  for (const auto& item : items) {
    if (!item.action.empty()) progress(item.kind, item.action, item.detail);
  }
}

void EmitProgress(RuntimeAdapter& adapter, std::string_view line, const ProgressFn& progress) {
  ProgressList items;
  EmitProgress(adapter, line, progress, items);
}

RunSpec NeutralizeOwnSandboxIfOuterActive(const RuntimeAdapter& adapter, RunSpec spec) {
  if (!spec.Sandbox) return spec;
  if (const auto* own = As<OwnOSSandboxRuntime>(adapter)) {
    std::vector<std::string> copy = spec.Extra;
    spec.Extra = own->NeutralizeOwnSandbox(copy);
  }
  return spec;
}

bool PromptGoesOnStdin(const RuntimeAdapter& adapter, const RunSpec&) {
  const auto* p = As<PromptStdinCapable>(adapter);
  return p != nullptr && p->PromptOnStdin();
}

std::string SettingsRulesFile(const std::vector<std::string>& extra) {
  for (std::size_t i = 0; i + 1 < extra.size(); ++i) {
    if (extra[i] == "--settings") return extra[i + 1];
  }
  return {};
}

void AppendEnv(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  env.push_back(name + "=" + value);
}

// ---------------------------------------------------------------- process

struct RuntimeProc::State {
  std::unique_ptr<platform::Process> proc;
  platform::Pid pid = 0;
  PreparedCommand cmd;

  RuntimeAdapter* adapter = nullptr;
  ProgressFn progress;
  std::function<void(std::string_view)> onLine;
  // The items of the line being read; its room is kept from line to line.
  ProgressList items;
  // The adapter that gathers the answer from the lines it is given, in a
  // run whose every line goes to it; and what it gathered.
  StreamedAnswerCapable* answerer = nullptr;
  std::optional<ParsedAnswer> answer;

  // Written by the readers only; turned into out and err by the wait.
  platform::BoundedCapture outCap{kCaptureHead, kCaptureTail};
  platform::BoundedCapture errCap{kCaptureErrHead, kCaptureErrTail};
  std::string out, err;
  std::thread outReader, errReader, inWriter;

  platform::CancelToken ctx;
  std::vector<std::pair<platform::CancelToken, int>> cancelHooks;

  std::once_flag waitOnce;
  base::Error waitErr;
  int exitCode = -1;

  void RecordLine(std::string_view line) {
    outCap.Append(line);
    outCap.Append("\n");
    if (onLine) onLine(line);
    if (adapter) EmitProgress(*adapter, line, progress, items);
  }

  // Line-by-line reading of standard output (see kLineBufferMax).
  void ReadLines(std::unique_ptr<platform::PipeEnd> pipe) {
    std::string buf;
    buf.reserve(kLineBufferStart);
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      auto n = pipe->Read(chunk.data(), chunk.size());
      if (!n.ok() || *n == 0) {
        if (!buf.empty()) {
          std::string_view last(buf);
          if (last.back() == '\r') last.remove_suffix(1);
          RecordLine(last);
        }
        break;
      }
      buf.append(chunk.data(), *n);
      std::size_t start = 0;
      bool overflow = false;
      for (;;) {
        std::size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) break;
        if (nl - start + 1 > kLineBufferMax) {
          overflow = true;
          break;
        }
        std::string_view line(buf.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        RecordLine(line);
        start = nl + 1;
      }
      buf.erase(0, start);
      if (overflow || buf.size() >= kLineBufferMax) {
        // The line does not fit: nothing more is recorded, and closing the
        // reading end makes the Runtime's further writes fail instead of
        // blocking.
        break;
      }
    }
    pipe->Close();
  }

  static void CopyAll(std::unique_ptr<platform::PipeEnd> pipe, platform::BoundedCapture* into) {
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      auto n = pipe->Read(chunk.data(), chunk.size());
      if (!n.ok() || *n == 0) break;
      into->Append(std::string_view(chunk.data(), *n));
    }
    pipe->Close();
  }

  void RemoveCancelHooks() {
    for (auto& [token, id] : cancelHooks) token.RemoveCallback(id);
    cancelHooks.clear();
  }

  void DoWait() {
    // The process and everything it started are gone when this returns, so
    // the readers reach the end of their pipes.
    auto st = proc->Wait();
    RemoveCancelHooks();
    if (inWriter.joinable()) inWriter.join();
    if (outReader.joinable()) outReader.join();
    if (errReader.joinable()) errReader.join();
    // An output cut in the middle is not what the adapter read: Parse of
    // what was kept decides then.
    if (answerer != nullptr) {
      std::optional<ParsedAnswer> gathered = answerer->TakeAnswer();
      if (!outCap.cut()) answer = std::move(gathered);
    }
    out = outCap.Text(CaptureCutNote);
    outCap.Clear();
    err = errCap.Text(CaptureCutNote);
    errCap.Clear();
    if (!st.ok()) {
      waitErr = st.error();
    } else if (!st->ok()) {
      exitCode = st->code;
      waitErr = ctx.Cancelled() ? ctx.Err() : base::Error::New(st->ToString(), "exit");
    } else {
      exitCode = 0;
    }
  }
};

RuntimeProc::RuntimeProc(std::shared_ptr<State> s) : s_(std::move(s)) {}

RuntimeProc::~RuntimeProc() {
  if (!s_) return;
  // A process that was waited for is gone; otherwise its tree is stopped
  // before the wait so that no reader is left blocking.
  std::call_once(s_->waitOnce, [&] {
    KillProcessGroup(s_->pid);
    s_->DoWait();
  });
}

platform::Pid RuntimeProc::Pid() const { return s_->pid; }
const PreparedCommand& RuntimeProc::Cmd() const { return s_->cmd; }

base::Error RuntimeProc::Wait() {
  std::call_once(s_->waitOnce, [&] { s_->DoWait(); });
  return s_->waitErr;
}

int RuntimeProc::ExitCode() const { return s_->exitCode; }
const std::string& RuntimeProc::Stdout() const { return s_->out; }
const std::string& RuntimeProc::Stderr() const { return s_->err; }
const std::optional<ParsedAnswer>& RuntimeProc::StreamedAnswer() const { return s_->answer; }

// ---------------------------------------------------------------- start

base::Result<std::unique_ptr<RuntimeProc>> StartRuntime(const platform::CancelToken& ctx, RuntimeAdapter& adapter,
                                                        const RunSpec& in, const ProgressFn& progress) {
  const LaunchServices svc = GetLaunchServices();
  // The console lines and the boundary's progress item of the start are
  // given, in the order they were made, once the start is let go (or when
  // its preparation fails; a start its caller never lets go says nothing):
  // a start prepared while its caller still prints and reports its own
  // lines says its lines where it always did, right before the Runtime runs.
  struct Said {
    bool progress = false;  // false: a console line
    std::string text;
  };
  std::vector<Said> said;
  auto emit = [&] {
    for (const Said& s : said) {
      if (s.progress) {
        progress("permission", s.text, "");
      } else if (in.Print) {
        in.Print(s.text);
      } else if (svc.print) {
        svc.print(s.text);
      } else {
        std::cout << (s.text + "\n") << std::flush;
      }
    }
    said.clear();
  };
  // A held start whose run ends before it is let go (cancelled while it
  // was prepared, or at the gate) says nothing either.
  struct EmitOnReturn {
    std::function<void()> fn;
    ~EmitOnReturn() { fn(); }
  } emitOnReturn{[&] {
    if (in.Hold.Held() && !in.Hold.OpenedAt() && ctx.Cancelled()) said.clear();
    emit();
  }};
  auto print = [&](const std::string& line) { said.push_back({false, line}); };

  base::trace::Step("runtime start preparing");
  // 1-2: the adapter's command for a copy of the request.
  RunSpec spec = NeutralizeOwnSandboxIfOuterActive(adapter, in);
  PreparedCommand cmd = adapter.Command(ctx, spec);
  std::vector<std::string> env = cmd.env ? *cmd.env : platform::Environ();

  // 3: the run's own variables after the inherited ones (later wins).
  for (const auto& [name, value] : spec.ExtraEnv) AppendEnv(env, name, value);

  // 4-6: the boundary plan of this run, and the login it must see.
  const bool gateActive = spec.ExecGate && svc.execGateActive && svc.execGateActive(spec.ExecGate);
  std::shared_ptr<const void> plan = spec.Sandbox;
  std::string kind;
  if (plan) {
    if (svc.planForRun) plan = svc.planForRun(plan, gateActive ? spec.ExecGate : nullptr, SettingsRulesFile(spec.Extra));
    if (svc.planRuntimeKind) kind = svc.planRuntimeKind(plan);
    if (svc.authRelocation) {
      auto home = platform::HomeDir();
      auto [moved, note] = svc.authRelocation(kind, env, home.ok() ? *home : std::string());
      if (!note.empty() || moved.size() != env.size()) env = std::move(moved);
      if (!note.empty()) print("  🔑 " + note);
    }
  }

  // The program as it will be started: a bare name is looked up on the
  // run's PATH (Windows needs the real entry to tell a batch file).
  std::string program = cmd.program;
  if (!program.empty() && program.find('/') == std::string::npos &&
      (platform::HostOs() != platform::Os::kWindows || program.find('\\') == std::string::npos)) {
    auto path = platform::EnvValue(env, "PATH");
    auto found = platform::LookPath(program, path ? *path : std::string());
    if (found.ok()) program = *found;
  }

  // 7-8: what Windows cannot carry is refused before any process exists.
  const platform::Os os = platform::HostOs();
  if (os == platform::Os::kWindows) {
    if (auto err = CommandLineTooLong(program, cmd.args, spec.Text)) return err;
    if (auto err = CheckBatchEntryArgs(program, cmd.args, spec.Text)) return err;
  }

  // 9-12: boundary wrap, its console line, and the login preflight.
  const std::vector<std::string> procEnv = RuntimeProcEnv(env);
  const std::string programBeforeWrap = program;
  cmd.program = program;
  cmd.env = env;
  std::string description;
  std::shared_ptr<SandboxStarter> starter;
  if (svc.wrapWithSandbox) {
    SandboxWrap w = svc.wrapWithSandbox(ctx, cmd, plan);
    if (!w.cmd.program.empty()) {
      cmd = std::move(w.cmd);
      if (cmd.env) env = *cmd.env;
    }
    description = std::move(w.description);
    starter = std::move(w.starter);
  }
  base::trace::Step("runtime boundary wrapped");
  const std::string boundary = svc.outerBoundaryLine ? svc.outerBoundaryLine(plan, description, spec.NoBoundaryWhy)
                                                     : DefaultBoundaryLine(description, spec.NoBoundaryWhy);
  if (!boundary.empty()) {
    print("  🧱 外层边界：" + boundary);
    if (progress && adapter.SupportsStream()) said.push_back({true, "🧱 外层边界：" + boundary});
  }
  if (svc.authPreflight) {
    auto [note, err] = svc.authPreflight(ctx, kind, plan, procEnv, programBeforeWrap);
    if (err) return err;
    if (!note.empty()) print("  🔑 " + note);
  }

  // 13-17: folder, toolchains, exec gate, build-daemon homes, and last the
  // scrub of the agent's own settings.
  cmd.dir = spec.Dir;
  if (svc.applyToolchainEnv) env = svc.applyToolchainEnv(env);
  if (gateActive && svc.execGateEnv) env = svc.execGateEnv(spec.ExecGate, env);
  if (spec.Effective) {
    vocab::GrantedTiers tiers(spec.Effective->begin(), spec.Effective->end());
    env = ApplyToolDaemonEnv(env, tiers);
  }
  env = ScrubSecretsIn(env, ChildEnvAllowList(), true);
  // The agent's own PWD would name the wrong folder; programs that take their
  // project folder from it would treat the workspace as outside. A relative
  // folder cannot be a PWD: the program then works its folder out itself.
  if (os != platform::Os::kWindows && !cmd.dir.empty()) {
    if (cmd.dir.front() == '/') {
      AppendEnv(env, "PWD", cmd.dir);
    } else {
      std::erase_if(env, [](const std::string& e) { return e.rfind("PWD=", 0) == 0; });
    }
  }
  env = platform::DedupEnv(env, os);
  cmd.env = env;

  if (os != platform::Os::kWindows) {
    if (auto err = PosixArgsTooLong(cmd.program, cmd.args, env, spec.Text, HostPosixArgLimits())) return err;
  }

  if (ctx.Cancelled()) return ctx.Err();
  if (cmd.cancel.Cancelled()) return cmd.cancel.Err();
  // Everything is ready: the process starts once the caller lets it (a
  // refused gate or an ended run starts nothing; the boundary's starter
  // cleans up after itself).
  base::trace::Step("runtime ready to start");
  if (base::Error held = spec.Hold.Wait(ctx)) {
    said.clear();  // never let go: nothing of it is said
    return held;
  }
  base::trace::Step("runtime start released");
  emit();
  if (cmd.cancel.Cancelled()) return cmd.cancel.Err();

  // 19-20: start with captured output.
  const bool onStdin = PromptGoesOnStdin(adapter, spec);
  platform::ProcessSpec ps;
  ps.program = cmd.program;
  ps.args = cmd.args;
  ps.env = env;
  ps.dir = cmd.dir;
  ps.in = onStdin ? platform::Stdio::Pipe() : platform::Stdio::Null();
  ps.out = platform::Stdio::Pipe();
  ps.err = platform::Stdio::Pipe();
  ps.hide_window = true;

  base::Result<std::unique_ptr<platform::Process>> started =
      starter ? starter->Start(ctx, ps) : platform::StartProcess(ps);
  if (!started.ok()) return started.error();
  base::trace::Step("runtime process started");

  auto st = std::make_shared<RuntimeProc::State>();
  st->proc = std::move(*started);
  st->pid = st->proc->pid();
  st->cmd = cmd;
  st->adapter = &adapter;
  st->progress = progress;
  st->onLine = spec.OnLine;
  st->ctx = ctx;

  if (!starter) AttachProcessTree(st->pid);

  // 18: cancelling stops the whole tree.
  const platform::Pid pid = st->pid;
  st->cancelHooks.emplace_back(ctx, ctx.OnCancel([pid] { KillProcessGroup(pid); }));
  st->cancelHooks.emplace_back(cmd.cancel, cmd.cancel.OnCancel([pid] { KillProcessGroup(pid); }));

  auto inPipe = st->proc->TakeStdin();
  auto outPipe = st->proc->TakeStdout();
  auto errPipe = st->proc->TakeStderr();
  if (inPipe) {
    st->inWriter = std::thread([p = std::move(inPipe), text = spec.Text]() mutable {
      (void)p->Write(text);  // a Runtime that exits without reading is not an error here
      p->Close();
    });
  }
  RuntimeProc::State* raw = st.get();
  if (errPipe) {
    st->errReader = std::thread([raw, p = std::move(errPipe)]() mutable { RuntimeProc::State::CopyAll(std::move(p), &raw->errCap); });
  }
  if (outPipe) {
    if (progress) {
      // Every line goes to the adapter's progress reader: an adapter that
      // gathers the answer on the way starts afresh.
      st->answerer = As<StreamedAnswerCapable>(adapter);
      if (st->answerer != nullptr) st->answerer->BeginAnswer();
      st->outReader = std::thread([raw, p = std::move(outPipe)]() mutable { raw->ReadLines(std::move(p)); });
    } else {
      st->outReader = std::thread([raw, p = std::move(outPipe)]() mutable { RuntimeProc::State::CopyAll(std::move(p), &raw->outCap); });
    }
  }
  return std::make_unique<RuntimeProc>(std::move(st));
}

}  // namespace runtimes
