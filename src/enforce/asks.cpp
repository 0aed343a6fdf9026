/*
 * Asks an executor outside the sandbox for a decision or for running a command, and holds the
 * parsing helpers that recognise such commands. An ask is appended as one JSON line to the request
 * file, then the verdict file named after its id is polled until it holds a final state or a time
 * limit passes. ExecGuardRoundTrip does this for both uses: RequestOutside expects an execution
 * result, ExecGuardAwaitGrant an approval, which it records in the context. The helpers at the end
 * work on command text and arguments alone and share no state with the exchange.
 */
#include "enforce/asks.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "enforce/tiers.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/quote.h"
#include "platform/paths.h"
#include "vocab/shell_segments.h"

namespace enforce {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex timing_mu;
// Hands out a reference without locking, so callers must hold timing_mu.
AskTiming& Timing() {
  static AskTiming t;
  return t;
}
AskTiming CurrentTiming() {
  std::lock_guard lock(timing_mu);
  return Timing();
}

std::string Label(std::string_view tier) { return vocab::PermKey(tier).Label(); }

// A field of nothing but whitespace counts as missing. The callers of ExecGuardRoundTrip in this
// code check this first, because the round trip itself does not.
bool NoChannel(const GateContext& ctx) {
  return base::Trim(ctx.task_id).empty() || base::Trim(ctx.broker_req).empty() || base::Trim(ctx.broker_out).empty();
}

// "/out" and "/out/" both give "/out/<id>.json".
std::string VerdictPath(const GateContext& ctx, const std::string& id) {
  std::string out = ctx.broker_out;
  if (!out.empty() && out.back() != '/') out += '/';
  return out + id + ".json";
}

// Refusals come back as a reason with an empty verdict; an empty reason means the verdict carries
// the result of the run.
OutsideRun RequestOutside(const GateContext& ctx, std::string_view kind, std::string_view command,
                          std::string_view cwd, int64_t timeout_sec) {
  const bool sudo = kind == ask_kind::kSudoExec;
  if (NoChannel(ctx)) {
    return {sudo ? "这一趟没有判决通道 —— sudo 只能由沙箱外的执行体代跑，而这里找不到它"
                 : "这一趟没有判决通道 —— launchctl 只能由沙箱外的执行体代跑，而这里找不到它",
            {}};
  }
  // The launchctl kind needs sysops granted beforehand. A sudo ask skips this test and goes out
  // under the danger tier.
  if (!sudo && !HasTier(ctx.granted, vocab::tier::kSysops)) {
    return {"这一趟没有批到「" + Label(vocab::tier::kSysops) + "」，不走沙箱外代跑", {}};
  }
  // A caller without a limit of its own gets the wait of the context; if that is zero too, nothing
  // is sent.
  if (timeout_sec <= 0) timeout_sec = ctx.wait_timeout_sec;
  if (timeout_sec <= 0) return {"这一趟不等沙箱外的执行结果（wait_timeout_sec=0）", {}};
  GateAsk ask;
  ask.kind = std::string(kind);
  ask.command = std::string(command);
  ask.cwd = std::string(cwd);
  ask.wait_sec = timeout_sec;
  ask.at = base::Time::Now();
  if (sudo) {
    ask.tier = std::string(vocab::tier::kDanger);
    ask.cls = std::string(vocab::cls::kSysops);
    ask.why = "Runtime 要以 root 跑这条命令；沙箱内 setuid 被剥掉，由执行体代跑";
  } else {
    ask.tier = std::string(vocab::tier::kSysops);
    ask.cls = std::string(vocab::cls::kSysops);
    ask.why = "launchd 拒绝沙箱内的服务登记（bootstrap/load 一律 EIO）；sysops 已批，由执行体在沙箱外代跑";
  }
  RoundTrip rt = ExecGuardRoundTrip(ctx, nullptr, std::move(ask));
  if (!rt.reason.empty()) return {rt.reason, {}};
  // An approval is not enough here: the command must have been run outside, so any state but done
  // is turned into a reason.
  if (!rt.verdict || rt.verdict->state != verdict_state::kDone) {
    return {"执行体回的不是执行结果（" + (rt.verdict ? rt.verdict->state : std::string()) + "）", {}};
  }
  return {"", *rt.verdict};
}

}  // namespace

void SetAskTimingForTest(std::optional<AskTiming> t) {
  std::lock_guard lock(timing_mu);
  // Passing nullopt restores the default timing.
  Timing() = t.value_or(AskTiming{});
}

// Sends one ask and blocks until it is settled. An empty reason guarantees that a verdict is
// present, and callers dereference it on that basis. When the caller has gone or run out of time,
// the third field says which.
RoundTrip ExecGuardRoundTrip(const GateContext& ctx, const std::function<void(const GateVerdict&)>& on_pending,
                             GateAsk ask, const CallerWait& caller) {
  // One copy serves the whole trip, so a change of timing meanwhile does not affect a wait in
  // progress.
  const AskTiming timing = CurrentTiming();
  auto id = NewAskId();
  if (!id.ok()) return {"生不成请求编号：" + id.error().message(), std::nullopt};
  ask.id = *id;
  if (ask.at.IsZero()) ask.at = base::Time::Now();
  ask.pid = platform::CurrentPid();
  if (caller.deadline) {
    // The broker waits no longer than the caller does.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*caller.deadline - Clock::now()).count();
    ask.wait_sec = std::min<int64_t>(ask.wait_sec, std::max<int64_t>(left, 1));
  }
  std::string line = base::WriteJson(ToJson(ask));
  // Checked before the append, so an oversized ask fails at once instead of waiting for a receipt
  // that can't come.
  if (line.size() > kMaxGateLineBytes) return {"请求递不出去（请求超过 1 MiB，执行体不会读）", std::nullopt};
  if (auto err = AppendLine(ctx.broker_req, line, /*create=*/false)) {
    return {"请求递不出去（" + err.message() + "）", std::nullopt};
  }
  const std::string path = VerdictPath(ctx, ask.id);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(std::max<int64_t>(ask.wait_sec, 0));
  const auto receipt_deadline = start + timing.receipt;
  bool receipt = false;
  for (;;) {
    // The verdict is read before the limits are checked, so an answer already on disk wins over a
    // deadline that passed during the sleep.
    if (auto v = ReadGateVerdict(path)) {
      const std::string& s = v->state;
      if (s == verdict_state::kDone || s == verdict_state::kGranted || s == verdict_state::kBoundaryRestart) {
        return {"", std::move(v)};
      }
      if (s == verdict_state::kDenied) {
        std::string why(base::Trim(v->why));
        return {why.empty() ? "没有等到批准" : why, std::move(v)};
      }
      if (s == verdict_state::kPending) {
        // The pending state is seen again on later polls; the receipt flag keeps the callback to a
        // single call.
        if (!receipt && on_pending) on_pending(*v);
        receipt = true;
      }
    }
    const auto now = Clock::now();
    if (caller.gone && caller.gone()) {
      return {"调用这条命令的进程已经不在了，没有人再等这个答复", std::nullopt, CallerEnd::kGone};
    }
    if (caller.deadline && now >= *caller.deadline) {
      return {"调用方给这条命令的时限到了，不再等审批", std::nullopt, CallerEnd::kDeadline};
    }
    // Applies until the first pending verdict. After that the executor is known to be there, and
    // the longer approval deadline takes over.
    if (!receipt && now > receipt_deadline) {
      return {"执行体没有应答（5s内没有收到受理回执）—— 没有人能替这条命令挂卡", std::nullopt};
    }
    if (now > deadline) return {"等授权等超时了", std::nullopt};
    std::this_thread::sleep_for(timing.poll);
  }
}

// Puts the command to the user and waits. Success is the granted state alone; a boundary restart
// also means approval, but the command must not continue here, since the Runtime is started again
// with the new boundary.
GrantWait ExecGuardAwaitGrant(GateContext& ctx, std::string_view command, const vocab::Decision& d,
                              std::ostream& err, const CallerWait& caller) {
  if (NoChannel(ctx) || ctx.wait_timeout_sec <= 0) return {false, "这一趟没有判决通道，问不了用户"};
  const std::string tier = d.tier.str();
  const std::string label = Label(tier);
  GateAsk ask;
  ask.at = base::Time::Now();
  ask.tier = tier;
  ask.cls = d.command_class.str();
  ask.command = std::string(command);
  ask.why = "Runtime 想跑这条命令，而这一趟没有批到「" + label + "」";
  ask.wait_sec = ctx.wait_timeout_sec;
  auto on_pending = [&](const GateVerdict& v) {
    // Pending without a card is just a receipt, so there is nothing to tell the user yet.
    if (!v.card) return;
    err << "⏸ MarrowBay 权限闸：这条命令需要「" << label
        << "」，已经在你的手机 / Desktop 上挂了一张卡。批准之后它会**接着跑**（同一趟，不重来）。\n"
        << "   " << base::NeutralizeControls(command) << "\n";
    err.flush();
  };
  RoundTrip rt = ExecGuardRoundTrip(ctx, on_pending, std::move(ask), caller);
  if (!rt.reason.empty()) return {false, rt.reason, rt.caller};
  const std::string& state = rt.verdict->state;
  if (state == verdict_state::kBoundaryRestart) {
    return {false, "批到了「" + label + "」，但这一档会改变沙箱边界，执行体正在同一趟里用新边界重起 Runtime；这条命令重起后重跑（" +
                       std::string(base::Trim(rt.verdict->why)) + "）"};
  }
  if (state == verdict_state::kGranted) {
    // Remembered in the context, so later checks against the same context find the tier granted.
    ctx.granted[tier] = true;
    return {true, ""};
  }
  return {false, "裁决不是批准（" + state + "）"};
}

// Wraps ExecGuardAwaitGrant and reports to err why the command will not run. A caller that has
// gone or timed out gets a message of its own, as nobody refused; a granted command prints nothing
// here.
GrantWait ExecGuardWaitForApproval(GateContext& ctx, std::string_view command, const vocab::Decision& d,
                                   std::ostream& err, const CallerWait& caller) {
  GrantWait w = ExecGuardAwaitGrant(ctx, command, d, err, caller);
  if (w.caller != CallerEnd::kNone) {
    err << "\u23f9 MarrowBay 权限闸：" << base::NeutralizeControls(w.reason) << "，这条命令没有跑，它的卡撤回了：\n"
        << "   " << base::NeutralizeControls(command) << "\n";
    err.flush();
  } else if (!w.granted) {
    err << "\u26d4\ufe0e MarrowBay 权限闸：" << base::NeutralizeControls(w.reason) << "，按拒绝处理。\n";
    err.flush();
  }
  return w;
}

OutsideRun ExecGuardRequestSudo(const GateContext& ctx, std::string_view command, std::string_view cwd,
                                int64_t timeout_sec) {
  return RequestOutside(ctx, ask_kind::kSudoExec, command, cwd, timeout_sec);
}

OutsideRun ExecGuardRequestSysops(const GateContext& ctx, std::string_view command, std::string_view cwd,
                                  int64_t timeout_sec) {
  return RequestOutside(ctx, ask_kind::kSysopsExec, command, cwd, timeout_sec);
}

// True on macOS when the command has at least one service segment and the rest are harmless shell
// words. Heads "cd", "launchctl" give true, "launchctl", "rm" give false, and "cd" alone gives
// false. One foreign head is enough to refuse, because the command would be run outside as a
// whole.
bool SysopsOutsideSandboxFor(platform::Os os, std::string_view command) {
  if (os != platform::Os::kDarwin) return false;
  auto heads = vocab::SegmentHeads(command);
  if (heads.empty()) return false;
  const std::string low = vocab::AsciiLower(command);
  const bool brew_services =
      low.find("brew services") != std::string::npos || low.find("brew\tservices") != std::string::npos;
  bool service = false;
  for (const auto& h : heads) {
    static const char* const kNeutral[] = {"cd",    "pwd",  "set",   "echo",   "true",  "date",
                                           "sleep", "unset", "export", "printf"};
    bool neutral = false;
    for (const char* n : kNeutral) neutral = neutral || h == n;
    if (neutral) continue;
    if (h == "launchctl" || (h == "brew" && brew_services)) {
      service = true;
      continue;
    }
    return false;
  }
  return service;
}

// Finds the program behind its prefixes: "sudo -u root env A=1 /usr/bin/git status" skips sudo
// with its option and value, then env, then the assignment, and gives "git". The result is empty
// when nothing but prefixes is left.
std::string CommandHeadWord(std::string_view command) {
  auto words = vocab::ShellWords(command);
  std::size_t i = 0;
  auto skip_options = [&](bool sudo_like) {
    while (i < words.size() && !words[i].empty() && words[i][0] == '-') {
      // These two take a value in the next word; without skipping it, the user or group would be
      // taken for the program.
      bool takes = sudo_like && (words[i] == "-u" || words[i] == "-g");
      ++i;
      if (takes && i < words.size()) ++i;
    }
  };
  while (i < words.size()) {
    std::string_view w = words[i];
    if (w == "sudo" || w == "doas") {
      ++i;
      skip_options(true);
    } else if (w == "env" || w == "nohup" || w == "time") {
      ++i;
      skip_options(false);
    } else if (w.find('=') != std::string_view::npos && w[0] != '=') {
      ++i;
    } else {
      auto slash = w.find_last_of("/\\");
      return std::string(slash == std::string_view::npos ? w : w.substr(slash + 1));
    }
  }
  return {};
}

// Accepts plain sudo with at most a leading -n: "sudo -n id" gives "id" and true. Another option,
// such as -u, gives false, since dropping it would change what the command means.
std::pair<std::string, bool> SudoCommandRest(std::string_view command) {
  auto words = vocab::ShellWords(command);
  if (words.size() < 2 || words[0] != "sudo") return {"", false};
  std::size_t i = 1;
  if (words[i] == "-n") ++i;
  if (i >= words.size() || words[i].empty() || words[i][0] == '-') return {"", false};
  std::string rest;
  for (; i < words.size(); ++i) {
    if (!rest.empty()) rest += ' ';
    rest += words[i];
  }
  return {rest, true};
}

// Gives advice when a failed run shows one of the known phrases for a missing password or
// terminal; otherwise the result is empty. A blank user becomes a placeholder in the suggested
// rule.
std::string SudoNoPasswordHint(std::string_view output, int64_t exit_code, std::string_view user) {
  if (exit_code == 0) return {};
  const std::string low = vocab::AsciiLower(output);
  bool needs_password = false;
  for (const char* n : {"password is required", "a terminal is required", "no tty present", "no askpass program"}) {
    needs_password = needs_password || low.find(n) != std::string::npos;
  }
  if (!needs_password) return {};
  std::string u(base::Trim(user));
  if (u.empty()) u = "<user>";
  return "这台机器未为 vantrel 配置 sudoers（sudo -n 要密码）。要让 AI Employee 以 root 跑命令，请在 /etc/sudoers.d/ 下加一条：" + u +
         " ALL=(ALL) NOPASSWD: <允许的命令>。MarrowBay 不采集密码、不开 tty、不用 SUDO_ASKPASS";
}

namespace {

// A duration as timeout reads it: a decimal number, optionally with a
// fraction, and one of the units s, m, h, d (seconds when none).
std::optional<std::chrono::milliseconds> TimeoutDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double unit = 1000;
  // Without a unit letter the last digit stays in place and the value counts as seconds.
  switch (s.back()) {
    case 's': s.remove_suffix(1); break;
    case 'm': unit = 60e3; s.remove_suffix(1); break;
    case 'h': unit = 3600e3; s.remove_suffix(1); break;
    case 'd': unit = 86400e3; s.remove_suffix(1); break;
    default: break;
  }
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789.") != std::string_view::npos ||
      std::count(s.begin(), s.end(), '.') > 1 || s == ".") {
    return std::nullopt;
  }
  double v = 0, scale = 0;
  for (char c : s) {
    if (c == '.') {
      // A nonzero scale marks the fraction. For "1.5m" v is 1, the 5 adds 5 * 0.1, and 1.5 * 60000
      // gives 90000 ms.
      scale = 1;
      continue;
    }
    if (scale > 0) {
      scale /= 10;
      v += (c - '0') * scale;
    } else {
      v = v * 10 + (c - '0');
    }
  }
  return std::chrono::milliseconds(static_cast<int64_t>(v * unit));
}

// The number of a signal timeout may be asked to send ("KILL", "SIGKILL",
// "9"); 15 for one this table does not know.
int TimeoutSignal(std::string_view name) {
  std::string n = base::AsciiLower(name);
  if (n.rfind("sig", 0) == 0) n = n.substr(3);
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"hup", 1}, {"int", 2}, {"quit", 3}, {"kill", 9}, {"usr1", 10}, {"usr2", 12}, {"alrm", 14}, {"term", 15}};
  for (const auto& [word, number] : kSignals) {
    if (n == word) return number;
  }
  // At most two digits are accepted, so std::stoi can't go out of range.
  if (!n.empty() && n.size() <= 2 && n.find_first_not_of("0123456789") == std::string::npos) return std::stoi(n);
  return 15;
}

}  // namespace

// Tells when a timeout wrapper in argv will strike and which exit code it then leaves. "nice -n 5
// timeout -k 5 30s make" gives 30000 ms and 124. The result is empty when there is no such wrapper
// or its arguments can't be read with certainty.
std::optional<WrapperLimit> TimeoutWrapperLimit(const std::vector<std::string>& argv) {
  std::size_t i = 0;
  // Programs that only start the next one.
  while (i < argv.size()) {
    // Compared without the folder, so "/usr/bin/nohup" is skipped as well.
    std::string_view base = vocab::BaseAfterSlash(argv[i]);
    if (base == "nohup" || base == "setsid") {
      ++i;
    } else if (base == "nice") {
      ++i;
      if (i < argv.size() && (argv[i] == "-n" || argv[i] == "--adjustment")) i += 2;
      else if (i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-') ++i;
    } else if (base == "env") {
      ++i;
      while (i < argv.size() && (argv[i].find('=') != std::string::npos || argv[i] == "-i" || argv[i] == "-")) ++i;
    } else {
      break;
    }
  }
  if (i >= argv.size()) return std::nullopt;
  std::string_view base = vocab::BaseAfterSlash(argv[i]);
  if (base != "timeout" && base != "gtimeout") return std::nullopt;
  int signal = 15;
  bool preserve = false;
  for (++i; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    // The first word that isn't an option is the duration; what follows it belongs to the wrapped
    // command and is not looked at.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--preserve-status") {
      preserve = true;
    } else if (a == "--foreground" || a == "-v" || a == "--verbose") {
      continue;
    } else if (a == "-s" || a == "--signal") {
      if (++i >= argv.size()) return std::nullopt;
      signal = TimeoutSignal(argv[i]);
    } else if (a.rfind("--signal=", 0) == 0) {
      signal = TimeoutSignal(std::string_view(a).substr(9));
    } else if (a.rfind("-s", 0) == 0) {
      signal = TimeoutSignal(std::string_view(a).substr(2));
    } else if (a == "-k" || a == "--kill-after") {
      // The grace period before the kill is skipped, as the reported limit is the first signal.
      if (++i >= argv.size()) return std::nullopt;
    } else if (a.rfind("--kill-after=", 0) == 0 || a.rfind("-k", 0) == 0) {
      continue;
    } else {
      // An unknown option may or may not take a value, so the position of the duration is no
      // longer certain.
      return std::nullopt;
    }
  }
  if (i >= argv.size()) return std::nullopt;
  std::optional<std::chrono::milliseconds> after = TimeoutDuration(argv[i]);
  // Zero switches the limit off in timeout. A value under one millisecond is cut to zero and ends
  // here too.
  if (!after || after->count() <= 0) return std::nullopt;
  WrapperLimit out;
  out.after = *after;
  // With the status preserved and the default signal this is 128 + 15 = 143; otherwise KILL gives
  // 137 and other signals 124.
  out.exit_code = preserve ? 128 + signal : signal == 9 ? 137 : 124;
  return out;
}

}  // namespace enforce
