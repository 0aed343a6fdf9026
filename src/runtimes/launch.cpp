#include "runtimes/launch.h"

#include <iostream>
#include <mutex>
#include <thread>

#include "platform/step_trace.h"
#include "platform/capture.h"
#include "platform/paths.h"
#include "runtimes/child_env.h"
#include "runtimes/daemon_homes.h"
#include "runtimes/proc_tree.h"
#include "runtimes/winargs.h"

namespace runtimes {

// ---------------------------------------------------------------- services

namespace {

std::string DefaultBoundaryLine(const std::string& description, const std::string& noBoundaryWhy) {
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
  if (!blank(description)) return description;
  return "无 —— " + (blank(noBoundaryWhy) ? std::string("这台机器上没有启用 OS 边界") : noBoundaryWhy);
}

}  // namespace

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

namespace {

// The console lines and the boundary's progress item of a start, given in
// the order they were made once the start is let go (or when its
// preparation fails; a start its caller never lets go says nothing): a
// start prepared while its caller still prints and reports its own lines
// says its lines where it always did, right before the Runtime runs.
class StartLines {
 public:
  StartLines(const LaunchServices& svc, const RunSpec& in, const ProgressFn& progress,
             const platform::CancelToken& ctx)
      : svc_(svc), in_(in), progress_(progress), ctx_(ctx) {}
  StartLines(const StartLines&) = delete;
  StartLines& operator=(const StartLines&) = delete;
  // A held start whose run ends before it is let go (cancelled while it
  // was prepared, or at the gate) says nothing either.
  ~StartLines() {
    if (in_.Hold.Held() && !in_.Hold.OpenedAt() && ctx_.Cancelled()) said_.clear();
    Emit();
  }

  void Print(const std::string& line) { said_.push_back({false, line}); }
  void Progress(const std::string& text) { said_.push_back({true, text}); }
  // The start was never let go: nothing of it is said.
  void Drop() { said_.clear(); }

  void Emit() {
    for (const Said& s : said_) {
      if (s.progress) {
        progress_("permission", s.text, "");
      } else if (in_.Print) {
        in_.Print(s.text);
      } else if (svc_.print) {
        svc_.print(s.text);
      } else {
        std::cout << (s.text + "\n") << std::flush;
      }
    }
    said_.clear();
  }

 private:
  struct Said {
    bool progress = false;  // false: a console line
    std::string text;
  };
  const LaunchServices& svc_;
  const RunSpec& in_;
  const ProgressFn& progress_;
  const platform::CancelToken& ctx_;
  std::vector<Said> said_;
};

// One start of a Runtime, step by step: its command and environment made
// ready inside its boundary, held until its caller lets it go, then the
// process started with its output read.
class RuntimeStart {
 public:
  RuntimeStart(const platform::CancelToken& ctx, const LaunchServices& svc, RuntimeAdapter& adapter,
               const RunSpec& in, const ProgressFn& progress)
      : svc_(svc),
        ctx_(ctx),
        adapter_(adapter),
        in_(in),
        progress_(progress),
        lines_(svc_, in, progress, ctx),
        os_(platform::HostOs()) {}

  base::Error Prepare() {
    MakeCommand();
    PlanBoundary();
    FindProgram();
    if (base::Error err = RefuseWhatWindowsCannotCarry()) return err;
    const std::vector<std::string> procEnv = RuntimeProcEnv(env_);
    const std::string programBeforeWrap = program_;
    Wrap();
    if (base::Error err = CheckLogin(procEnv, programBeforeWrap)) return err;
    FinishEnvironment();
    if (os_ != platform::Os::kWindows) {
      if (auto err = PosixArgsTooLong(cmd_.program, cmd_.args, env_, spec_.Text, HostPosixArgLimits())) return err;
    }
    if (ctx_.Cancelled()) return ctx_.Err();
    if (cmd_.cancel.Cancelled()) return cmd_.cancel.Err();
    return {};
  }

  // Everything is ready: the process starts once the caller lets it (a
  // refused gate or an ended run starts nothing; the boundary's starter
  // cleans up after itself).
  base::Error WaitForRelease() {
    platform::trace::Step("runtime ready to start");
    if (base::Error held = spec_.Hold.Wait(ctx_)) {
      lines_.Drop();
      return held;
    }
    platform::trace::Step("runtime start released");
    lines_.Emit();
    if (cmd_.cancel.Cancelled()) return cmd_.cancel.Err();
    return {};
  }

  // 19-20: start with captured output.
  base::Result<std::unique_ptr<RuntimeProc>> Launch() {
    base::Result<std::unique_ptr<platform::Process>> started =
        starter_ ? starter_->Start(ctx_, ProcessSpecOf()) : platform::StartProcess(ProcessSpecOf());
    if (!started.ok()) return started.error();
    platform::trace::Step("runtime process started");
    auto st = std::make_shared<RuntimeProc::State>();
    st->proc = std::move(*started);
    st->pid = st->proc->pid();
    st->cmd = cmd_;
    st->adapter = &adapter_;
    st->progress = progress_;
    st->onLine = spec_.OnLine;
    st->ctx = ctx_;
    if (!starter_) AttachProcessTree(st->pid);
    // 18: cancelling stops the whole tree.
    const platform::Pid pid = st->pid;
    st->cancelHooks.emplace_back(ctx_, ctx_.OnCancel([pid] { KillProcessGroup(pid); }));
    st->cancelHooks.emplace_back(cmd_.cancel, cmd_.cancel.OnCancel([pid] { KillProcessGroup(pid); }));
    StartPipes(*st);
    return std::make_unique<RuntimeProc>(std::move(st));
  }

 private:
  // 1-3: the adapter's command for a copy of the request, and the run's
  // own variables after the inherited ones (later wins).
  void MakeCommand() {
    platform::trace::Step("runtime start preparing");
    spec_ = NeutralizeOwnSandboxIfOuterActive(adapter_, in_);
    cmd_ = adapter_.Command(ctx_, spec_);
    env_ = cmd_.env ? *cmd_.env : platform::Environ();
    for (const auto& [name, value] : spec_.ExtraEnv) AppendEnv(env_, name, value);
  }

  // 4-6: the boundary plan of this run, and the login it must see.
  void PlanBoundary() {
    gate_active_ = spec_.ExecGate && spec_.ExecGate->Active();
    plan_ = spec_.Sandbox;
    if (!plan_) return;
    plan_ = plan_->ForStart(gate_active_ ? spec_.ExecGate.get() : nullptr, SettingsRulesFile(spec_.Extra));
    kind_ = plan_->RuntimeKind();
    if (svc_.authRelocation) {
      auto home = platform::HomeDir();
      auto [moved, note] = svc_.authRelocation(kind_, env_, home.ok() ? *home : std::string());
      if (!note.empty() || moved.size() != env_.size()) env_ = std::move(moved);
      if (!note.empty()) lines_.Print("  🔑 " + note);
    }
  }

  // The program as it will be started: a bare name is looked up on the
  // run's PATH (Windows needs the real entry to tell a batch file).
  void FindProgram() {
    program_ = cmd_.program;
    if (program_.empty() || program_.find('/') != std::string::npos ||
        (os_ == platform::Os::kWindows && program_.find('\\') != std::string::npos)) {
      return;
    }
    auto path = platform::EnvValue(env_, "PATH");
    auto found = platform::LookPath(program_, path ? *path : std::string());
    if (found.ok()) program_ = *found;
  }

  // 7-8: what Windows cannot carry is refused before any process exists.
  base::Error RefuseWhatWindowsCannotCarry() const {
    if (os_ != platform::Os::kWindows) return {};
    if (auto err = CommandLineTooLong(program_, cmd_.args, spec_.Text)) return err;
    return CheckBatchEntryArgs(program_, cmd_.args, spec_.Text);
  }

  // 9-10: the boundary wrap and its console line.
  void Wrap() {
    cmd_.program = program_;
    cmd_.env = env_;
    std::string description;
    if (plan_ || svc_.wrapWithoutPlan) {
      SandboxWrap w = plan_ ? plan_->Wrap(ctx_, cmd_) : svc_.wrapWithoutPlan(ctx_, cmd_);
      if (!w.cmd.program.empty()) {
        cmd_ = std::move(w.cmd);
        if (cmd_.env) env_ = *cmd_.env;
      }
      description = std::move(w.description);
      starter_ = std::move(w.starter);
    }
    platform::trace::Step("runtime boundary wrapped");
    const std::string boundary = BoundaryLine(description);
    if (boundary.empty()) return;
    lines_.Print("  🧱 外层边界：" + boundary);
    if (progress_ && adapter_.SupportsStream()) lines_.Progress("🧱 外层边界：" + boundary);
  }

  std::string BoundaryLine(const std::string& description) const {
    if (plan_) return plan_->BoundaryLine(description);
    if (svc_.boundaryLineWithoutPlan) return svc_.boundaryLineWithoutPlan(description, spec_.NoBoundaryWhy);
    return DefaultBoundaryLine(description, spec_.NoBoundaryWhy);
  }

  // 11-12: the login preflight.
  base::Error CheckLogin(const std::vector<std::string>& procEnv, const std::string& programBeforeWrap) {
    if (!plan_) return {};
    auto [note, err] = plan_->AuthPreflight(ctx_, kind_, procEnv, programBeforeWrap);
    if (err) return err;
    if (!note.empty()) lines_.Print("  🔑 " + note);
    return {};
  }

  // 13-17: folder, toolchains, exec gate, build-daemon homes, and last the
  // scrub of the agent's own settings.
  void FinishEnvironment() {
    cmd_.dir = spec_.Dir;
    if (svc_.applyToolchainEnv) env_ = svc_.applyToolchainEnv(env_);
    if (gate_active_) env_ = spec_.ExecGate->EnvWith(env_);
    if (spec_.Effective) {
      vocab::GrantedTiers tiers(spec_.Effective->begin(), spec_.Effective->end());
      env_ = ApplyToolDaemonEnv(env_, tiers);
    }
    env_ = ScrubSecretsIn(env_, ChildEnvAllowList(), true);
    SetWorkingFolderVariable();
    env_ = platform::DedupEnv(env_, os_);
    cmd_.env = env_;
  }

  // The agent's own PWD would name the wrong folder; programs that take
  // their project folder from it would treat the workspace as outside. A
  // relative folder cannot be a PWD: the program then works its folder out
  // itself.
  void SetWorkingFolderVariable() {
    if (os_ == platform::Os::kWindows || cmd_.dir.empty()) return;
    if (cmd_.dir.front() == '/') {
      AppendEnv(env_, "PWD", cmd_.dir);
    } else {
      std::erase_if(env_, [](const std::string& e) { return e.rfind("PWD=", 0) == 0; });
    }
  }

  platform::ProcessSpec ProcessSpecOf() const {
    platform::ProcessSpec ps;
    ps.program = cmd_.program;
    ps.args = cmd_.args;
    ps.env = env_;
    ps.dir = cmd_.dir;
    ps.in = PromptGoesOnStdin(adapter_, spec_) ? platform::Stdio::Pipe() : platform::Stdio::Null();
    ps.out = platform::Stdio::Pipe();
    ps.err = platform::Stdio::Pipe();
    ps.hide_window = true;
    return ps;
  }

  // The prompt written to the process (when it goes on its standard
  // input), and its output read: every line through the adapter's
  // progress reader when progress is wanted, else kept whole.
  void StartPipes(RuntimeProc::State& st) {
    auto inPipe = st.proc->TakeStdin();
    auto outPipe = st.proc->TakeStdout();
    auto errPipe = st.proc->TakeStderr();
    if (inPipe) {
      st.inWriter = std::thread([p = std::move(inPipe), text = spec_.Text]() mutable {
        (void)p->Write(text);  // a Runtime that exits without reading is not an error here
        p->Close();
      });
    }
    RuntimeProc::State* raw = &st;
    if (errPipe) {
      st.errReader = std::thread(
          [raw, p = std::move(errPipe)]() mutable { RuntimeProc::State::CopyAll(std::move(p), &raw->errCap); });
    }
    if (!outPipe) return;
    if (progress_) {
      // Every line goes to the adapter's progress reader: an adapter that
      // gathers the answer on the way starts afresh.
      st.answerer = As<StreamedAnswerCapable>(adapter_);
      if (st.answerer != nullptr) st.answerer->BeginAnswer();
      st.outReader = std::thread([raw, p = std::move(outPipe)]() mutable { raw->ReadLines(std::move(p)); });
    } else {
      st.outReader = std::thread(
          [raw, p = std::move(outPipe)]() mutable { RuntimeProc::State::CopyAll(std::move(p), &raw->outCap); });
    }
  }

  const LaunchServices& svc_;
  const platform::CancelToken& ctx_;
  RuntimeAdapter& adapter_;
  const RunSpec& in_;
  const ProgressFn& progress_;
  StartLines lines_;
  const platform::Os os_;
  RunSpec spec_;
  PreparedCommand cmd_;
  std::vector<std::string> env_;
  bool gate_active_ = false;
  std::shared_ptr<const LaunchPlan> plan_;
  std::string kind_;
  std::string program_;
  std::shared_ptr<SandboxStarter> starter_;
};

}  // namespace

base::Result<std::unique_ptr<RuntimeProc>> StartRuntime(const platform::CancelToken& ctx, const LaunchServices& services,
                                                        RuntimeAdapter& adapter, const RunSpec& in,
                                                        const ProgressFn& progress) {
  RuntimeStart start(ctx, services, adapter, in, progress);
  if (base::Error err = start.Prepare()) return err;
  if (base::Error err = start.WaitForRelease()) return err;
  return start.Launch();
}

}  // namespace runtimes
