/*
 * Runs one Runtime process for a turn and turns its outcome into a TurnRunResult. RunRuntime
 * derives a child cancel token, arms a Deadline on it, fills a RunSpec from the configuration and
 * the request, and waits in ExecRuntime. Afterwards it parses the output, reports to the cooldown
 * ledger and walks an ordered chain of cases that picks status, text, session and error. The
 * evidence is taken last because that error is part of its input. The text helpers keep no state
 * between calls.
 */
#include "turn/run_runtime.h"

#include "turn/turn_services.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "base/quote.h"
#include "platform/step_trace.h"
#include "base/unicode.h"
#include "enforce/boundary_services.h"
#include "enforce/exec_gate.h"
#include "executor/terminal_plain.h"
#include "runtimes/lookup.h"
#include "runtimes/supervise.h"
#include "runtimes/winargs.h"
#include "vocab/text_util.h"

namespace executor {
namespace {

// Counted in characters, not bytes; the note that ClipAnswer puts in front comes on top of this
// number.
constexpr std::size_t kAnswerKeep = 4000;

// Cancels `run` with the reason "deadline" once `limit` has passed; the
// timer ends with the object.
class Deadline {
 public:
  // A limit of zero or less starts no thread, so Passed() stays false. The predicate keeps a
  // spurious wake-up from ending the wait: it ends early only once the destructor has set done_.
  Deadline(const platform::CancelToken& run, std::chrono::nanoseconds limit) {
    if (limit.count() <= 0) return;
    thread_ = std::thread([this, run, limit] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        // Set under the lock and before the cancel, so a caller that sees the run end through this
        // cancel also finds Passed() true.
        passed_ = true;
        run.Cancel("deadline");
      }
    });
  }
  // Setting done_ under the lock keeps the timer from missing it between testing the predicate and
  // going to sleep. The join is needed because the thread uses this object's members, and
  // destroying a joinable std::thread terminates the program.
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool Passed() {
    std::lock_guard<std::mutex> lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, passed_ = false;
  std::thread thread_;
};

std::string Trim(std::string_view s) { return std::string(vocab::text::TrimSpace(s)); }

}  // namespace

// Splits at white space only; quotes and backslashes are ordinary characters. Blank text gives an
// empty program and no words.
std::pair<std::string, std::vector<std::string>> SplitRuntime(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f') {
      // The clear() gives the moved-from string a known empty value before it collects the next
      // word.
      if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  if (words.empty()) return {};
  std::string first = words.front();
  words.erase(words.begin());
  return {first, words};
}

RuntimeArgs RuntimeArgsOf(const front::Config& cfg, const runtimes::RuntimeAdapter& adapter) {
  auto [program, words] = SplitRuntime(cfg.runtime);
  runtimes::ScrubResult s = runtimes::ScrubOwned(words, adapter.Owned());
  return {program, s.kept, s.removed};
}

std::string ClipAnswer(std::string_view text) {
  std::size_t n = base::RuneCount(text);
  if (n <= kAnswerKeep) return std::string(text);
  std::size_t drop = n - kAnswerKeep;
  // Byte offset of the first kept character.
  std::size_t at = 0, seen = 0;
  // Each turn steps over one lead byte and the continuation bytes (10xxxxxx) behind it, so the cut
  // falls between characters. With 4001 characters of which the first takes three bytes, drop is 1
  // and the kept text starts at byte 3.
  while (at < text.size() && seen < drop) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++seen;
  }
  return "…（前面 " + std::to_string(drop) + " 字是执行过程，已省略；下面是完整结论）\n" + std::string(text.substr(at));
}

std::string IndentAnswer(std::string_view text) {
  if (text.empty()) return {};
  // The marks are dropped before the indent is added, so the four blanks go in front of the lines
  // as they will be shown.
  std::string plain = PlainForTerminal(text);
  std::string out = "    ";
  for (char ch : plain) {
    out += ch;
    if (ch == '\n') out += "    ";
  }
  return out;
}

std::string StderrTail(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Four lines start at index 1, two lines at 0; the comparison keeps the unsigned subtraction
  // from wrapping. RunRuntime passes trimmed text, otherwise a final newline would count as an
  // empty line and take one of the three places.
  std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string out = "；stderr: ";
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " / ";
    out += lines[i];
  }
  return out;
}

std::string RuntimeVersionFor(const platform::CancelToken& ctx, const runtimes::RuntimeAdapter& adapter,
                              std::string_view executable, const runtimes::ProbeWrap& wrap) {
  runtimes::RuntimeHealth h = runtimes::ProbeRuntime(ctx, adapter, executable, wrap);
  // The parsed version wins; the raw one is used only when the parsed one is blank.
  std::string v = Trim(h.Version);
  if (!v.empty()) return v;
  v = Trim(h.RawVersion);
  return v.empty() ? "unknown" : v;
}

// The result holds references rather than copies, so the services behind it must outlive it.
RunDeps RunDepsOf(const TurnServices& services) {
  return RunDeps{services.verdicts,
                 [&enforcement = services.enforcement](std::string_view kind, std::string_view out, std::string_view err) {
                   return enforcement.DetectDenials(kind, out, err);
                 },
                 services.launch};
}

TurnRunResult RunRuntime(const RunDeps& deps, const platform::CancelToken& ctx, const front::Config& cfg,
                         runtimes::RuntimeAdapter& adapter, const std::string& kind, const std::string& executable,
                         const RunRequest& req, Printer& out) {
  // The deadline cancels this child token and not ctx itself.
  platform::CancelToken run = ctx.Child();
  Deadline deadline(run, cfg.timeout);

  RuntimeArgs ra = RuntimeArgsOf(cfg, adapter);
  const bool stream = req.progress && adapter.SupportsStream();
  runtimes::RunSpec spec;
  spec.Stream = stream;
  // A blank executable falls back to the program named in the configuration.
  spec.Bin = Trim(executable).empty() ? ra.program : executable;
  spec.Dir = cfg.path;
  spec.Sandbox = enforce::LaunchPlanFor(req.sandbox);
  spec.NoBoundaryWhy = req.no_boundary_why;
  spec.ExecGate = req.exec_gate;
  spec.Effective = req.effective;
  spec.ExtraEnv = req.extra_env;
  spec.Text = req.text;
  spec.Resume = req.resume;
  spec.Extra = ra.kept;
  // The turn's arguments come after the user's own words that survived the scrub.
  spec.Extra.insert(spec.Extra.end(), req.extra.begin(), req.extra.end());
  spec.Timeout = cfg.timeout;
  spec.WatchEvery = cfg.watch_every;
  spec.WatchStall = cfg.watch_stall;
  spec.ContextLimit = cfg.context_limit;
  spec.ContextRotatePct = cfg.context_rotate_pct;
  if (stream) spec.OnLine = req.on_line;
  spec.Hold = req.hold;
  // The launcher's lines go through the turn's printer: the start may be
  // made on another thread while the turn prints.
  spec.Print = [&out](const std::string& line) { out.Line(line); };

  auto t0 = std::chrono::steady_clock::now();
  runtimes::RuntimeRunResult r =
      runtimes::ExecRuntime(run, deps.launch, adapter, stream ? req.progress : runtimes::ProgressFn{}, spec);
  TurnRunResult res;
  // The run's time starts when its process could start: a start held for
  // the turn's baseline counts from the gate's opening.
  if (auto opened = req.hold.OpenedAt(); opened && *opened > t0) t0 = *opened;
  res.duration = std::chrono::steady_clock::now() - t0;
  // Read once, right after the run, so the case chosen below does not depend on how long parsing
  // takes.
  const bool deadline_passed = deadline.Passed();

  const std::string err_text = Trim(r.Stderr);
  res.stderr_text = err_text;
  res.answered = !Trim(r.Stdout).empty();
  platform::trace::Step("runtime output read");
  runtimes::ParsedAnswer parsed = runtimes::AnswerOf(adapter, r);
  platform::trace::Step("runtime answer parsed");
  std::string answer = parsed.answer;
  // The test is on the raw output, not on the parsed answer: output that holds only a session
  // keeps an empty answer and ends in the last case below, with stderr as its error.
  if (Trim(r.Stdout).empty() && !err_text.empty()) answer = err_text;
  if (const auto* u = runtimes::As<runtimes::UsageCapable>(adapter)) {
    res.usage = u->Usage();
    res.usage_observable = adapter.UsageInputSemanticsOf() != runtimes::UsageInputSemantics::kNoUsage;
  }
  res.denials = deps.denials ? deps.denials(kind, r.Stdout, err_text) : std::vector<RuntimeDenial>{};
  platform::trace::Step("runtime refusals read");
  // Covers a stop by the launcher as well as a cancel of the token, whether by the turn or by the
  // deadline.
  res.stopped = r.Stopped || run.Cancelled();

  if (r.Err && !res.stopped) {
    // The first argument is empty because res.error is not decided yet; the call at the end passes
    // it.
    std::string line = deps.verdicts.NoteRunLimit(kind, deps.verdicts.RunEvidence("", err_text, r.Stdout, false));
    if (!line.empty()) out.Line(line);
  }
  if (!r.Err && !run.Cancelled()) deps.verdicts.ClearCooldown(kind);

  const base::Error classified = runtimes::ClassifyExecError(r.Err);
  if (r.Stopped) {
    // This case comes first: a stopped run may carry an error too, and the reason of the stop must
    // win over the generic exit text.
    res.status = "failed";
    res.text = ClipAnswer(answer);
    res.session_id = parsed.sessionID;
    res.error = "runtime_stalled: " + r.StopReason;
  } else if (deadline_passed) {
    // Once the limit has passed the run counts as failed even if r.Err is empty; what it had
    // answered and its session are kept.
    res.status = "failed";
    res.text = ClipAnswer(answer);
    res.session_id = parsed.sessionID;
    res.error = "执行超过 " + base::FormatDuration(cfg.timeout) + " 上限，已中止";
  } else if (r.Err && r.Err.Is("boundary_refused")) {
    // The OS boundary of this run cannot be built: no Runtime would start
    // here, so the task fails with the reason instead of changing hands.
    res.status = "failed";
    res.error = "os_boundary_refused: 外层边界没套上，这一趟没起 Runtime：" + r.Err.message();
  } else if (r.Err && runtimes::IsRuntimeNotFound(classified)) {
    res.status = "failed";
    res.error = "runtime_spawn_failed: 本机找不到可执行的 Runtime 命令 " + base::Quote(spec.Bin) +
                "（装好后重试，或用 --runtime 指定）：" + r.Err.message();
  } else if (r.Err && runtimes::IsRuntimeBlocked(classified)) {
    res.status = "failed";
    res.error = "runtime_spawn_failed: 外层沙箱挡住了 Runtime 命令 " + base::Quote(spec.Bin) +
                "（文件在，但沙箱没有给它所在目录的读+执行授权）——检查沙箱目录授权，而不是重装：" + r.Err.message();
  } else if (r.Err && runtimes::IsInputChannelError(r.Err)) {
    res.status = "failed";
    res.error = "runtime_spawn_failed: " + r.Err.message();
  } else if (r.Err) {
    // The text falls back from the answer to the raw output and then to the error's message, so a
    // run that printed nothing still says why it failed. A cancel of the turn has no case of its
    // own and normally lands here.
    std::string t = !answer.empty() ? answer : Trim(r.Stdout);
    if (t.empty()) t = r.Err.message();
    res.status = "failed";
    res.text = ClipAnswer(t);
    res.session_id = parsed.sessionID;
    std::string explained = adapter.ExplainFailure(err_text + "\n" + r.Stdout);
    res.error = !explained.empty() ? explained : "Runtime 退出异常: " + r.Err.message() + StderrTail(err_text);
  } else if (!answer.empty()) {
    res.status = "done";
    res.text = ClipAnswer(answer);
    res.session_id = parsed.sessionID;
  } else {
    // Finished without an answer: the status stays "done", and the error carries the adapter's
    // explanation or else the clipped stderr, which may be empty.
    res.status = "done";
    res.session_id = parsed.sessionID;
    std::string explained = adapter.ExplainFailure(err_text);
    res.error = !explained.empty() ? explained : ClipAnswer(err_text);
  }
  res.evidence = deps.verdicts.RunEvidence(res.error, err_text, r.Stdout, res.stopped);
  platform::trace::Step("runtime evidence read");
  return res;
}

}  // namespace executor
