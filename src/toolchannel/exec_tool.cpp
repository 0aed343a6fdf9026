// marrowbay_exec: a command judged by the exec guard's rules, a missing tier
// asked of the user, a missing tool installed on demand, then run in the
// foreground, as a kept background service, or through the executor
// outside the sandbox (sudo, service managers).

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/atomic_file.h"
#include "base/duration.h"
#include "base/timefmt.h"
#include "enforce/asks.h"
#include "enforce/path_search.h"
#include "enforce/guard_decision.h"
#include "platform/child_output.h"
#include "platform/process.h"
#include "runtimes/child_env.h"
#include "toolchannel/command_target.h"
#include "toolchannel/ondemand.h"
#include "toolchannel/server.h"
#include "toolchannel/kept_services.h"
#include "vocab/command_decision.h"
#include "vocab/command_env.h"
#include "vocab/shell_segments.h"
#include "vocab/text_util.h"

namespace toolchannel {
namespace {

// Commands kept in a journal line are cut to this many bytes.
constexpr std::size_t kJournalCommandKeep = 64 * 1024;

std::string Label(std::string_view tier) { return vocab::PermKey(std::string(tier)).Label(); }

// An entry without "=" is returned whole, since substr then runs to the end.
std::string EnvName(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return std::string(entry.substr(0, eq));
}

// Compares names without regard to ASCII case, so "Path" matches "PATH". The casts matter because
// toupper is undefined for negative char values.
bool NameIs(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != std::toupper(static_cast<unsigned char>(want[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Gives the shell and its flags; the caller adds the command as the last argument. On Windows a
// blank COMSPEC falls back to cmd.exe.
std::vector<std::string> ToolServerShell(platform::Os os, std::string_view comspec) {
  if (os == platform::Os::kWindows) {
    std::string shell(vocab::text::TrimSpace(comspec));
    if (shell.empty()) shell = "cmd.exe";
    return {shell, "/d", "/s", "/c"};
  }
  return {"sh", "-c"};
}

// Puts the command between one outer pair of quotes without escaping what is inside, because cmd
// with /s takes off just the first and last quote. The command echo "a b" thus ends as /c "echo "a
// b"" and reaches the shell unchanged.
base::Result<std::string> WindowsShellCmdLine(std::string_view shell, std::string_view command) {
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    return base::Error::New("这条命令里有换行，Windows 的命令行上表达不了 —— 把它写成脚本文件再跑", "invalid");
  }
  std::string quoted = platform::WindowsCommandLine(shell, {});
  return quoted + " /d /s /c \"" + std::string(command) + "\"";
}

// Makes a name fit for a file: each run of other bytes becomes one underscore, then dots, dashes
// and underscores are trimmed from both ends. "my app!!" turns into "my_app_" and then "my_app". A
// name with nothing usable left, such as one made only of Chinese characters, becomes "service".
std::string ServiceNameFor(std::string_view name, std::string_view command) {
  std::string base(vocab::text::TrimSpace(name));
  if (base.empty()) base = enforce::CommandHeadWord(command);
  std::string out;
  bool run = false;
  for (char c : base) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-';
    if (keep) {
      out.push_back(c);
      run = false;
    } else if (!run) {
      out.push_back('_');
      run = true;
    }
  }
  std::size_t b = out.find_first_not_of("._-");
  if (b == std::string::npos) return "service";
  std::size_t e = out.find_last_not_of("._-");
  out = out.substr(b, e - b + 1);
  // Only ASCII is left at this point, so cutting at 64 bytes cannot split a character.
  if (out.size() > 64) out.resize(64);
  return out;
}

// Looks at the first entry alone, since a folder further back in the list would not win the
// lookup. Both sides are normalised before they are compared.
bool PathHasHead(std::string_view list, std::string_view dir, platform::Os os) {
  char sep = platform::PathListSeparator(os);
  std::size_t cut = list.find(sep);
  std::string_view head = list.substr(0, cut);
  return vocab::CleanPath(head, os) == vocab::CleanPath(dir, os);
}

// Passes the gate on to child processes: its path goes into MARROWBAY_EXEC_GATE, and the shim
// folder goes to the front of PATH so that programs started by name meet the shims first. Without
// a gate path the environment is returned as it came.
std::vector<std::string> ToolServerChildEnv(const std::vector<std::string>& env, std::string_view gate_path,
                                            const enforce::GateContext* ctx, platform::Os os,
                                            std::string_view own_path) {
  std::string gate(vocab::text::TrimSpace(gate_path));
  if (gate.empty()) return env;
  std::string shim = ctx ? std::string(vocab::text::TrimSpace(ctx->shim_dir)) : std::string();
  const char sep = platform::PathListSeparator(os);
  std::vector<std::string> out;
  bool saw_path = false;
  for (const auto& entry : env) {
    std::string name = EnvName(entry);
    // An inherited value is dropped here and the current one is added at the end, so the child
    // sees exactly one.
    if (NameIs(name, "MARROWBAY_EXEC_GATE")) continue;
    if (!shim.empty() && entry.find('=') != std::string::npos && NameIs(name, "PATH")) {
      saw_path = true;
      std::string value = entry.substr(name.size() + 1);
      // With shim "/s", the value "/usr/bin:/bin" becomes "/s:/usr/bin:/bin". A value that already
      // starts with the shim is kept, so nested calls do not pile up copies.
      if (!PathHasHead(value, shim, os)) value = shim + sep + value;
      out.push_back(name + "=" + value);
      continue;
    }
    out.push_back(entry);
  }
  // An environment without PATH still needs the shim in front, so an entry is built from the
  // server's own PATH.
  if (!shim.empty() && !saw_path) out.push_back("PATH=" + shim + sep + std::string(own_path));
  out.push_back("MARROWBAY_EXEC_GATE=" + gate);
  return out;
}

std::vector<std::string> ToolServer::ChildEnv() const {
  return ToolServerChildEnv(runtimes::RuntimeProcEnv(), gate_path_, gate(), env_.os, Getenv("PATH"));
}

// Completes an entry and writes it. Time, tool and the sysops flag are set here whatever the
// caller put in; the target is filled only when empty. With no journal configured the completed
// entry is still returned, just not written.
ToolJournalEntry ToolServer::JournalExecEntry(ToolJournalEntry e) {
  e.ts = base::Time::NowUTC();
  e.tool = "exec";
  if (e.command.size() > kJournalCommandKeep) {
    e.command.resize(kJournalCommandKeep);
    e.command += "…";
  }
  if (e.target.empty()) e.target = CommandTarget(e.command);
  e.sysops = false;
  for (const auto& head : vocab::SegmentHeads(e.command)) {
    // One matching head in any segment is enough to flag the whole line.
    if (enforce::IsSysopsHead(head)) e.sysops = true;
  }
  if (!journal_.empty()) AppendToolJournal(journal_, e);
  return e;
}

// Success is taken from `err` alone and not from the exit code, so a caller must pass an error
// text for a non-zero exit, as ExecForeground does.
ToolJournalEntry ToolServer::JournalExec(std::string_view command, std::string_view output, int64_t exit_code,
                                         const std::string& err) {
  ToolJournalEntry e;
  e.command = command;
  e.exit_code = exit_code;
  e.output = JournalOutputTail(output);
  e.ok = err.empty();
  e.err = err;
  return JournalExecEntry(std::move(e));
}

// Judges the command and, while just a tier is missing, asks the user and judges again. The result
// is final for DoExec: allowed, refused, or still in need of a grant with the reason why none
// came.
vocab::Decision ToolServer::DecideWithAsk(std::string_view command, bool is_sudo) {
  const enforce::GateContext* ctx = gate();
  enforce::GateContext none;
  // Without a gate the rules run on a context that holds nothing but the scope root.
  none.scope_root = scope_.root;
  const vocab::CommandEnv cenv = enforce::GuardCommandEnv(ctx ? *ctx : none, SearchList(), env_.os);
  // A sudo command is judged by what it runs as root; the sudo itself is
  // confirmed one by one (ConfirmSudo) and run by the executor.
  const std::string judged = is_sudo ? enforce::SudoCommandRest(command).first : std::string(command);
  // Checked before the loop and given the never-granted verdict, so the user is not asked for a
  // tier that would not help.
  if (is_sudo && !enforce::SimpleCommandWords(judged)) {
    vocab::Decision n;
    n.verdict = vocab::verdict::kNeverGranted;
    n.capability = vocab::cap::kSysops;
    n.command_class = vocab::cls::kSysops;
    n.subject = command;
    n.why = "以 root 跑的只收一条简单命令（sudo 后面不带 ; && | 重定向、变量、通配或命令替换）—— 别的部分会在沙箱外以执行体自己的身份跑";
    return n;
  }

  vocab::Decision d;
  // Each grant can uncover the next missing tier, and the bound means at most three asks for one
  // command. A sudo command in a round without exec and sysops, whose rest the guard allows, is
  // asked for exec in the first pass, for sysops in the second, and allowed in the third.
  for (int pass = 0; pass < 3; ++pass) {
    // Rebuilt in each pass, because a grant at the end of the previous pass changed granted_.
    vocab::GrantedTiers granted(granted_.begin(), granted_.end());
    d = enforce::DecideGuarded(ctx ? *ctx : none, judged, granted, cenv, scope_, scope_.root);
    // The guard saw only the part after sudo; asks and messages must show the full command.
    if (is_sudo) d.subject = std::string(command);
    // The guard may allow a command that needs no tier by its own rules, but this tool requires
    // exec for whatever it runs. Replacing `d` also makes the sysops check below skip this pass,
    // so one tier is asked for at a time.
    if (d.Allowed() && !Granted(vocab::tier::kExec)) {
      vocab::Decision n;
      n.verdict = vocab::verdict::kNeedGrant;
      n.capability = vocab::cap::kExec;
      n.tier = vocab::tier::kExec;
      n.command_class = d.command_class;
      n.subject = command;
      n.why = "marrowbay_exec 要「" + Label(vocab::tier::kExec) + "」，而这一趟没有批到";
      d = std::move(n);
    }
    if (d.Allowed() && is_sudo && !Granted(vocab::tier::kSysops)) {
      vocab::Decision n;
      n.verdict = vocab::verdict::kNeedGrant;
      n.capability = vocab::cap::kSysops;
      n.tier = vocab::tier::kSysops;
      n.command_class = vocab::cls::kSysops;
      n.subject = command;
      n.why = "以 root 管这台机器还要「" + Label(vocab::tier::kSysops) + "」，而这一趟没有批到";
      d = std::move(n);
    }
    if (d.verdict != vocab::verdict::kNeedGrant) return d;
    if (!gate_ || gate_->wait_timeout_sec <= 0) {
      d.why += "（这一趟没有判决通道，问不了用户）";
      return d;
    }
    ToolJournalEntry ask;
    ask.command = command;
    ask.kind = journal_kind::kApprovalAsk;
    ask.tier = d.tier.str();
    ask.ok = true;
    // Written before the call that blocks, so the journal shows the open question while the user
    // has not answered yet.
    JournalExecEntry(std::move(ask));
    enforce::GrantWait w = enforce::ExecGuardAwaitGrant(*gate_, command, d, Err());
    if (!w.granted) {
      // The verdict stays at need-grant and only the reason changes; DoExec relies on that to
      // journal this as a denied approval.
      d.why = w.reason;
      return d;
    }
    // Kept in the server and not just in the local copy, so the next pass and later commands see
    // the tier.
    granted_[d.tier.str()] = true;
    ToolJournalEntry grant;
    grant.command = command;
    grant.kind = journal_kind::kApprovalGrant;
    grant.tier = d.tier.str();
    grant.ok = true;
    JournalExecEntry(std::move(grant));
  }
  return d;
}

// Asks for a yes to this one sudo command. Nothing is added to granted_, so the next sudo command
// is asked about again even when the sysops tier is held. The second value is the reason when the
// first is false.
std::pair<bool, std::string> ToolServer::ConfirmSudo(std::string_view command) {
  const std::string label = Label(vocab::tier::kSysops);
  const enforce::GateContext* ctx = gate();
  // A confirmation needs the task, both channel paths and a positive wait; if one is missing, no
  // card could be shown or answered, so it fails at once.
  if (!ctx || vocab::text::TrimSpace(ctx->task_id).empty() || vocab::text::TrimSpace(ctx->broker_req).empty() ||
      vocab::text::TrimSpace(ctx->broker_out).empty() || ctx->wait_timeout_sec <= 0) {
    return {false, "这一趟没有判决通道，找不到沙箱外的执行体，挂不了「" + label + "」的逐条确认卡"};
  }
  ToolJournalEntry ask;
  ask.command = command;
  ask.kind = journal_kind::kApprovalAsk;
  ask.tier = vocab::tier::kSysops;
  ask.ok = true;
  JournalExecEntry(std::move(ask));
  enforce::GateAsk a;
  a.at = base::Time::Now();
  a.tier = vocab::tier::kSysops;
  a.cls = vocab::cls::kSysops;
  a.kind = enforce::ask_kind::kSudoConfirm;
  a.command = command;
  a.cwd = root_;
  a.wait_sec = ctx->wait_timeout_sec;
  a.why = "Runtime 要以 root 跑这一条命令；「" + label + "」已批，但每一条 sudo 都要单独确认";
  enforce::RoundTrip rt = enforce::ExecGuardRoundTrip(*ctx, nullptr, std::move(a));
  const std::string prefix = "「" + label + "」（sysops）";
  // A granted verdict outweighs a reason that came with it; in other cases a reason means failure.
  if (!rt.reason.empty() && !(rt.verdict && rt.verdict->state == enforce::verdict_state::kGranted)) {
    return {false, prefix + "的逐条确认没有通过：" + rt.reason};
  }
  if (rt.verdict && rt.verdict->state == enforce::verdict_state::kGranted) {
    ToolJournalEntry ok;
    ok.command = command;
    ok.kind = journal_kind::kSudoConfirm;
    ok.tier = vocab::tier::kSysops;
    ok.ok = true;
    // For a confirmed command the err field carries the verdict's remark, although the entry is
    // marked ok.
    ok.err = rt.verdict->why;
    JournalExecEntry(std::move(ok));
    return {true, ""};
  }
  // Reached when there is no reason and no grant, possibly with no verdict at all; the state and
  // remark are then empty.
  std::string state = rt.verdict ? rt.verdict->state : std::string();
  std::string why = rt.verdict ? rt.verdict->why : std::string();
  return {false, prefix + "的逐条确认没有通过（" + state + "）：" + why};
}

namespace {

// The journal line of a command the executor ran outside the sandbox.
ToolJournalEntry OutsideRunEntry(std::string_view kind, std::string_view command, const enforce::GateVerdict& v) {
  ToolJournalEntry e;
  e.kind = kind;
  e.command = command;
  // A verdict without an exit code counts as -1, so it is not journaled as a success.
  e.exit_code = v.exit_code.value_or(-1);
  e.output = JournalOutputTail(v.output);
  e.ok = *e.exit_code == 0;
  e.err = v.why;
  return e;
}

}  // namespace

// Has the executor run the confirmed command. DoExec calls it only after ConfirmSudo has said yes.
ToolResult ToolServer::ExecSudo(std::string_view command, std::string_view rest, bool background, int64_t timeout) {
  if (background) {
    return {"sudo 打头的命令不支持 background=true（代跑那一端是同步的）；请去掉 sudo 或改成前台", true};
  }
  enforce::GateContext none;
  // The executor gets `rest`, the part after sudo, while the journal and messages keep the full
  // command. A timeout of zero or less becomes 600 seconds.
  enforce::OutsideRun r =
      enforce::ExecGuardRequestSudo(gate_ ? *gate_ : none, rest, root_, timeout > 0 ? timeout : 600);
  // A reason here means that there was no run to report. A remark in the verdict, handled further
  // down, comes together with output and makes the result an error even when the exit code is 0.
  if (!r.reason.empty()) {
    std::string text = "sudo 没有跑：" + r.reason;
    ToolJournalEntry e;
    e.kind = journal_kind::kSudoExec;
    e.command = command;
    e.exit_code = -1;
    e.err = text;
    JournalExecEntry(std::move(e));
    return {text, true};
  }
  int64_t code = r.verdict.exit_code.value_or(-1);
  JournalExecEntry(OutsideRunEntry(journal_kind::kSudoExec, command, r.verdict));
  if (!r.verdict.why.empty()) return {r.verdict.output + "\n" + r.verdict.why, true};
  if (code != 0) return {r.verdict.output + "\n（退出码非零：" + std::to_string(code) + "）", true};
  return {r.verdict.output, false};
}

// Returns nothing when the executor did not take the command, which tells DoExec to run it in the
// sandbox. A command that ran and failed does return a result, so it is not run a second time.
std::optional<ToolResult> ToolServer::ExecSysopsOutside(std::string_view command, int64_t timeout) {
  if (!gate_) return std::nullopt;
  enforce::OutsideRun r = enforce::ExecGuardRequestSysops(*gate_, command, root_, timeout > 0 ? timeout : 600);
  if (!r.reason.empty()) return std::nullopt;
  int64_t code = r.verdict.exit_code.value_or(-1);
  JournalExecEntry(OutsideRunEntry(journal_kind::kSysopsExec, command, r.verdict));
  std::string text = r.verdict.output;
  if (!r.verdict.why.empty()) text += "\n" + r.verdict.why;
  if (code != 0) text += "\n（退出码非零：" + std::to_string(code) + "）";
  return ToolResult{text, code != 0};
}

namespace {

// The shell program itself, found past the shim folder so that the command
// is judged once here and only the programs it starts meet the shims.
std::string ShellProgram(const std::string& shell, const std::string& list, const std::string& shim_dir,
                         platform::Os os) {
  // Without a shim folder, or when the lookup fails, the plain name is used and resolved at the
  // start of the process.
  if (shim_dir.empty()) return shell;
  auto found = enforce::LookPathExcluding(shell, list, shim_dir, os);
  return found.ok() ? *found : shell;
}

// Keeps the last `keep` bytes of what is appended.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t keep) : keep_(keep) {}
  void Append(std::string_view s) {
    // Counts dropped bytes too, so the notice in Take can give the full size of the output.
    total_ += s.size();
    buf_.append(s);
    // Cuts only once the buffer is over twice the limit, so that bytes are not moved on each
    // append. With a limit of 100 it may grow to 200; at 201 it is cut back to the last 100.
    if (buf_.size() > 2 * keep_) {
      buf_.erase(0, buf_.size() - keep_);
      cut_ = true;
    }
  }
  // Makes the final cut down to the limit, since Append may leave up to twice as much. The text
  // may be moved out, so call it once, after the last Append.
  std::string Take() {
    if (buf_.size() > keep_) {
      buf_.erase(0, buf_.size() - keep_);
      cut_ = true;
    }
    if (!cut_) return std::move(buf_);
    return "…（输出共 " + std::to_string(total_) + " 字节，只留了最后 " + std::to_string(buf_.size()) + " 字节）\n" +
           buf_;
  }

 private:
  std::size_t keep_;
  std::string buf_;
  uint64_t total_ = 0;
  bool cut_ = false;
};

}  // namespace

// The process's own PATH comes first and the gate's saved original PATH after it, so programs
// found only in the latter are still found. Both the judging and the lookup of the shell use this
// list.
std::string ToolServer::SearchList() const {
  std::string list = Getenv("PATH");
  if (gate_ && !vocab::text::TrimSpace(gate_->orig_path).empty()) {
    list += std::string(1, platform::PathListSeparator(env_.os)) + gate_->orig_path;
  }
  return list;
}

// The common part of foreground and background starts; the callers set the streams. The command is
// a single argument, so the shell does the splitting and quoting.
platform::ProcessSpec ToolServer::ShellSpec(std::string_view command) const {
  platform::ProcessSpec spec;
  auto shell = ToolServerShell(env_.os, Getenv("COMSPEC"));
  spec.program = ShellProgram(shell[0], SearchList(), gate_ ? gate_->shim_dir : std::string(), env_.os);
  spec.args.assign(shell.begin() + 1, shell.end());
  spec.args.emplace_back(command);
  spec.env = ChildEnv();
  spec.dir = root_;
  return spec;
}

// Runs the command and returns its merged output. The loop has to follow two separate ends, that
// of the shell and that of the pipe, because programs left running by the shell can hold the pipe
// open.
ToolResult ToolServer::ExecForeground(std::string_view command, int64_t timeout) {
  const auto limit = std::chrono::seconds(timeout > 0 ? timeout : 600);
  platform::ProcessSpec spec = ShellSpec(command);
  spec.in = platform::Stdio::Null();
  spec.out = platform::Stdio::Pipe();
  // One pipe for both streams keeps their lines in the order they were written and leaves only one
  // pipe to drain.
  spec.err = platform::Stdio::SameAsStdout();
  if (env_.os == platform::Os::kWindows) {
    auto line = WindowsShellCmdLine(spec.program, command);
    if (!line.ok()) {
      JournalExec(command, "", -1, line.error().message());
      return {line.error().message(), true};
    }
    // Sets the ready-made line because the usual quoting of arguments would change quotes inside
    // the command.
    spec.windows_command_line = std::move(*line);
  }
  auto started = platform::StartProcess(spec);
  if (!started.ok()) {
    std::string err = started.error().message();
    JournalExec(command, "", -1, err);
    return {err + "\n（退出码非零）", true};
  }
  auto& proc = *started;
  auto out = proc->TakeStdout();

  TailBuffer tail(limits().output_keep);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::optional<std::chrono::steady_clock::time_point> ended;  // when the command itself ended
  bool timed_out = false;
  std::string chunk(1 << 16, '\0');
  while (out) {
    auto now = std::chrono::steady_clock::now();
    // The limit applies to the command itself and no longer counts once it has ended. Setting
    // `ended` after the kill gives the remaining output the same short grace as a normal end.
    if (!ended && now >= deadline) {
      timed_out = true;
      proc->KillTree(limits().kill_grace);
      ended = std::chrono::steady_clock::now();
    }
    // With "server & echo ok" the shell ends at once but the server keeps the pipe open; reading
    // stops after the grace period and does not wait for the server.
    if (ended && now >= *ended + limits().pipe_grace) break;
    auto wait_until = ended ? *ended + limits().pipe_grace : std::min(deadline, now + std::chrono::milliseconds(200));
    int ms = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - now).count()));
    // Waits at most 200 ms at a time, so the end of the command and the deadline are noticed even
    // when there is no output.
    auto ready = platform::WaitReadable(*out, std::chrono::milliseconds(std::min(ms, 200)));
    if (ready.ok() && *ready) {
      auto n = out->Read(chunk.data(), chunk.size());
      if (!n.ok() || *n == 0) break;  // every writer closed the pipe
      tail.Append(std::string_view(chunk.data(), *n));
      // While data keeps coming the exit check is skipped and reading goes on; the deadline is
      // still tested at the top of the loop.
      continue;
    }
    if (!ended) {
      // A zero wait only polls. It runs when nothing was readable, which is when the command may
      // have ended without closing the pipe.
      auto st = proc->WaitFor(std::chrono::milliseconds(0));
      if (st.ok() && st->has_value()) ended = std::chrono::steady_clock::now();
    }
  }
  if (out) out->Close();
  auto status = proc->Wait();
  std::string output = tail.Take();
  // Stays at -1 when there is no real exit code: the wait failed or a signal ended the command.
  int64_t code = -1;
  std::string err;
  if (!status.ok()) {
    err = status.error().message();
  } else if (status->signaled()) {
    err = status->ToString();
  } else {
    code = status->code;
    if (code != 0) err = status->ToString();
  }
  // Handled before the ordinary result, because a killed command would otherwise be reported as
  // ended by a signal with no hint of the time limit.
  if (timed_out) {
    std::string msg = "命令超时（" + base::FormatDuration(limit) + "），整个进程组已被杀";
    ToolJournalEntry e;
    e.kind = journal_kind::kTimeout;
    e.command = command;
    e.exit_code = code;
    e.output = JournalOutputTail(output);
    e.err = msg;
    JournalExecEntry(std::move(e));
    return {output + "\n（" + msg + "。要起服务请用 background=true）", true};
  }
  JournalExec(command, output, code, err);
  if (!err.empty()) return {output + "\n（退出码非零）", true};
  return {output, false};
}

// Starts a service that outlives the call. The log is opened first, then the executor is asked to
// start it, and only if it did not take the request does this server start it.
ToolResult ToolServer::ExecBackground(std::string_view command, std::string_view name) {
  const std::string service = ServiceNameFor(name, command);
  // The log as the executor opens it: no link followed on the way, a
  // regular file with one name, and the service writes this very file.
  base::Result<ServiceLog> opened = OpenServiceLog(root_, task_id_, service);
  if (!opened.ok()) {
    const base::Error& e = opened.error();
    return {(e.kind() == kServiceLogNotPlain ? "开不了服务日志：" : "") + e.message(), true};
  }
  const std::string log = opened->path;
  // Written before the start, so the name, time and command stand above the service's own output.
  std::string header = "# marrowbay service \"" + service + "\" · task " + task_id_ + " · " +
                       base::FormatRFC3339(base::Time::Now()) + "\n# " + std::string(command) + "\n";
  (void)opened->file.Write(header);

  // An empty failure text means the service started; otherwise the pid is left out and the entry
  // gets exit code -1.
  auto journal_start = [&](int64_t pid, const std::string& failure) {
    ToolJournalEntry e;
    e.kind = journal_kind::kServiceStart;
    e.command = command;
    e.name = service;
    e.log = log;
    if (failure.empty()) {
      e.pid = pid;
      e.ok = true;
    } else {
      e.exit_code = -1;
      e.err = "起不来：" + failure;
    }
    JournalExecEntry(std::move(e));
  };
  // The service leads its own process group, so its pid is also the group id: for pid 4321 the
  // hint is "kill -- -4321", which stops its children too.
  auto started_text = [&](int64_t pid) {
    const std::string p = std::to_string(pid);
    return "已在后台运行：" + service + "（pid " + p + "，进程组 " + p + "）\n日志：" + log +
           "\n任务结束后这个服务会保留；要停它：kill -- -" + p;
  };
  // Outside Windows the end of the run stops the Runtime's whole process
  // tree: the executor starts the service outside it, when this run has a
  // channel to the executor.
  if (env_.os != platform::Os::kWindows && gate_) {
    ServiceStartReply reply = RequestServiceStart(*gate_, command, root_, service);
    // Once the executor has taken the request its answer is final, also when the start failed;
    // falling through then could start the service twice.
    if (reply.asked) {
      if (!reply.reason.empty()) {
        journal_start(0, reply.reason);
        return {"后台服务起不来：" + reply.reason, true};
      }
      journal_start(reply.pid, "");
      return {started_text(reply.pid), false};
    }
  }

  // No executor took the start (no broker channel, or no verdict in time):
  // this server starts the service itself, as a tree of its own that the
  // end of this server does not stop, since the reply says it is kept.
  platform::ProcessSpec spec = ShellSpec(command);
  spec.in = platform::Stdio::Null();
  spec.out = platform::OpenFileStdio(opened->file.native(), true);
  spec.err = platform::Stdio::SameAsStdout();
  spec.detached = true;
  std::optional<base::Error> refused;
  if (env_.os == platform::Os::kWindows) {
    auto line = WindowsShellCmdLine(spec.program, command);
    if (line.ok()) {
      spec.windows_command_line = std::move(*line);
    } else {
      refused = line.error();
    }
  }
  // A command line that cannot be built goes down the same path as a failed start, so both are
  // journaled and reported alike.
  auto started = refused ? base::Result<std::unique_ptr<platform::Process>>(*refused) : platform::StartProcess(spec);
  if (!started.ok()) {
    std::string why = started.error().message();
    journal_start(0, why);
    return {"后台服务起不来：" + why, true};
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);
  // Read before the process object is moved into the waiting thread.
  const int64_t pid = proc->pid();
  // Collects the exit when it comes; the service outlives this call.
  std::thread([p = std::move(proc)]() mutable { (void)p->Wait(); }).detach();
  journal_start(pid, "");
  return {started_text(pid), false};
}

// Installs a known tool that the command needs and the machine lacks. An empty message with false
// means go on, which covers a tool already there and a tool without a plan; a message with true
// means the command must not run.
std::pair<std::string, bool> ToolServer::EnsureToolInstalled(std::string_view command) {
  const OnDemandInstaller& inst = env_.installer;
  std::string tool = OnDemandTool(inst, command);
  if (tool.empty() || !inst.probe_binaries || !inst.plan || !inst.bootstrap) return {"", false};
  std::string path = Getenv("PATH");
  // One of the tool's binaries on PATH is enough to count it as installed.
  for (const auto& bin : inst.probe_binaries(tool)) {
    if (platform::LookPath(bin, path, env_.os).ok()) return {"", false};
  }
  auto plan = inst.plan(tool);
  // With no plan to install by, the command goes ahead and reports the missing program itself.
  if (!plan.ok() || plan->empty()) return {"", false};
  // The steps are joined into one text first, so the ask and a refusal both show what would be
  // executed.
  std::string steps;
  for (const auto& s : *plan) {
    if (!steps.empty()) steps += "；";
    steps += s.command;
  }
  for (const auto& step : *plan) {
    for (const auto& tier : InstallTiersFor(step)) {
      // Tiers held already are skipped. As a grant is stored below, a tier needed by two steps is
      // asked for once.
      if (Granted(tier)) continue;
      vocab::Decision d;
      d.verdict = vocab::verdict::kNeedGrant;
      d.tier = tier;
      if (tier == vocab::tier::kSysops) d.command_class = vocab::cls::kSysops;
      d.subject = command;
      d.why = "这条命令要用 " + tool + "，而这台机器上没装；自动装它要「" + Label(tier) + "」";
      std::string shown = std::string(command) + "  ← 先自动安装 " + tool + "：" + steps;
      enforce::GrantWait w;
      if (gate_) {
        w = enforce::ExecGuardAwaitGrant(*gate_, shown, d, Err());
      } else {
        w.reason = "这一趟没有判决通道，问不了用户";
      }
      if (!w.granted) {
        std::string msg = "命令没有跑：它要用 " + tool + "，而这台机器上没装。自动装它要 " + tier + "（" + Label(tier) +
                          "），" + w.reason + "。将执行：" + steps;
        if (!perms_reason_.empty()) msg += " —— " + perms_reason_;
        return {msg, true};
      }
      // Must be stored before the installation, because bootstrap is handed granted_.
      granted_[tier] = true;
    }
  }
  InstallOutcome r = inst.bootstrap(tool, granted_, Err());
  if (!r.success) {
    // Two failures are told apart: an installation that was tried and gave an error, and a tool
    // that cannot be installed on this machine.
    if (!r.error.empty()) return {"命令没有跑：它要用 " + tool + "，而按需安装没成功 —— " + r.error, true};
    return {"命令没有跑：它要用 " + tool + "，而这台机器上装不了 —— " + r.why, true};
  }
  ToolJournalEntry e;
  e.command = "（按需安装）" + steps;
  e.ok = true;
  e.kind = journal_kind::kApprovalGrant;
  e.tier = vocab::tier::kSysops;
  JournalExecEntry(std::move(e));
  return {"", false};
}

// Takes a command through its stages in order: the rules and asks, the missing tool, the sudo
// confirmation, then one of four ways to run it. Each stage that stops the command writes its own
// journal entry and returns an error result.
ToolResult ToolServer::DoExec(std::string_view command_in, bool background, int64_t timeout_sec,
                              std::string_view name) {
  std::string command(vocab::text::TrimSpace(command_in));
  if (command.empty()) return {"缺少 command", true};
  if (command.find('\0') != std::string::npos) {
    return {"命令里有 NUL 字节，shell 会在那里把它截断 —— 拒绝执行", true};
  }
  auto [rest, is_sudo] = enforce::SudoCommandRest(command);
  // Comes before the installation, so a refused command does not lead to anything being installed.
  vocab::Decision d = DecideWithAsk(command, is_sudo);
  if (!d.Allowed()) {
    std::string text = "命令被拒绝：" + d.why;
    if (d.verdict == vocab::verdict::kNeedGrant) {
      text = "命令没有跑：缺「" + d.tier.Label() + "」这一档 —— " + d.why;
    }
    if (!perms_reason_.empty()) text += " —— " + perms_reason_;
    ToolJournalEntry e;
    e.command = command;
    e.exit_code = kDeniedExitCode;
    e.err = text;
    e.denied = true;
    e.tier = d.tier.str();
    e.verdict = d.verdict;
    e.scope_violation = d.scope_violation;
    // Only a missing grant is journaled as a denied approval; a command refused by the rules keeps
    // the default kind.
    if (d.verdict == vocab::verdict::kNeedGrant) e.kind = journal_kind::kApprovalDeny;
    JournalExecEntry(std::move(e));
    return {text, true};
  }
  // For sudo the tool is looked up in the part after it, since the first word would just be sudo.
  auto [block_msg, blocked] = EnsureToolInstalled(is_sudo ? rest : command);
  if (blocked) {
    ToolJournalEntry e;
    e.command = command;
    e.exit_code = kDeniedExitCode;
    e.err = block_msg;
    e.kind = journal_kind::kApprovalDeny;
    e.tier = vocab::tier::kSysops;
    JournalExecEntry(std::move(e));
    return {block_msg, true};
  }
  if (is_sudo) {
    // Asked last, after the installation, so a yes is followed directly by the run it was given
    // for.
    auto [confirmed, reason] = ConfirmSudo(command);
    if (confirmed) return ExecSudo(command, rest, background, timeout_sec);
    std::string text = "sudo 没有跑：" + reason;
    ToolJournalEntry e;
    e.command = command;
    e.exit_code = kDeniedExitCode;
    e.err = text;
    e.kind = journal_kind::kApprovalDeny;
    e.tier = vocab::tier::kSysops;
    e.denied = true;
    e.verdict = vocab::verdict::kNeedGrant;
    JournalExecEntry(std::move(e));
    return {text, true};
  }
  // Service management in the foreground is offered to the executor when the tier is held. If it
  // is not taken, the command falls through to the ordinary foreground run; background commands
  // skip this step.
  if (!background && Granted(vocab::tier::kSysops) && enforce::SysopsOutsideSandboxFor(env_.os, command)) {
    if (auto r = ExecSysopsOutside(command, timeout_sec)) return *r;
  }
  if (background) return ExecBackground(command, name);
  return ExecForeground(command, timeout_sec);
}

}  // namespace toolchannel
