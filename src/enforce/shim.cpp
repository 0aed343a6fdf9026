/*
 * Stands in for a command found through PATH, decides whether that command may run, and then
 * starts the real one or refuses. RunGuardProgram turns the name the program was started under
 * into "--name X --" words, and RunExecGuard loads the run's gate context, rebuilds the command
 * text, asks for a decision and, where a grant is lacking, may wait for the user. The gate context
 * and path lookups sit in process-wide caches, so the start-up test and the body work from the
 * same answers. An allowed command is usually journaled before it is started, because a successful
 * exec does not come back.
 */
#include "enforce/shim.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/text.h"
#include "base/unicode.h"
#include "enforce/asks.h"
#include "enforce/tiers.h"
#include "enforce/path_search.h"
#include "front/usage.h"
#include "platform/exec.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/parent_watch.h"
#include "platform/paths.h"
#include "runtimes/own_auth.h"
#include "runtimes/winargs.h"
#include "vocab/command_decision.h"
#include "vocab/shell_segments.h"

namespace enforce {
namespace {

using platform::Os;

constexpr const char* kStop = "\u26d4\ufe0e";  // ⛔︎
constexpr const char* kInfo = "\u2139\ufe0e";  // ℹ︎
// Longest command text a journal line carries.
constexpr std::size_t kJournalCommandMax = 64 * 1024;

// Both kinds of separator count on every system, so "C:\bin\sh.exe" gives "sh.exe"; a path ending
// in a separator gives an empty string.
std::string BaseName(std::string_view p) {
  auto slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Keeps the root itself when the only separator comes first: "/git" gives "/", "a/git" gives "a",
// and a bare "git" gives ".".
std::string DirName(std::string_view p) {
  auto slash = p.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string(".") : std::string(p.substr(0, slash == 0 ? 1 : slash));
}

// The suffix is compared in lower case, which is why ShimDispatchName lowers a name before passing
// it here.
std::string DropExe(std::string s) {
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
  return s;
}

// A set hook answers alone, with no fallback to the process environment. An unset variable and an
// empty one both read as "".
std::string HostGetenv(const ShimHost& host, const std::string& name) {
  if (host.getenv) return host.getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::string HostCwd(const ShimHost& host) {
  if (!host.cwd.empty()) return host.cwd;
  auto cwd = platform::CurrentDir();
  return cwd.ok() ? *cwd : std::string();
}

// A path that cannot be resolved comes back unchanged, so callers can still compare it or take its
// base name.
std::string ResolveLinks(const std::string& p) {
  auto real = platform::RealPath(p);
  return real.ok() ? std::move(*real) : p;
}

// The shim reads gate.json twice (start-up test and body); once is enough.
struct CachedContext {
  std::string path;
  // Starts out as an error, so a cache nobody has filled does not read as a loaded context.
  base::Result<GateContext> ctx = base::Error::New("unread");
};
CachedContext& ContextCache() {
  static CachedContext cache;
  return cache;
}
std::map<std::string, base::Result<std::string>, std::less<>>& LookupMemo() {
  static std::map<std::string, base::Result<std::string>, std::less<>> memo;
  return memo;
}

// Returns a reference into a one-slot cache: a later call with another path overwrites what the
// reference shows. A failed read is kept too, so asking again for the same path does not retry it.
const base::Result<GateContext>& ContextAt(const std::string& path) {
  CachedContext& cache = ContextCache();
  // An empty path must not count as a hit, since the untouched cache also has an empty path and
  // would answer with its "unread" placeholder.
  if (cache.path != path || path.empty()) {
    cache.path = path;
    cache.ctx = ReadGateContext(path);
  }
  return cache.ctx;
}

std::string HostExe(const ShimHost& host) {
  if (!host.exe.empty()) return host.exe;
  auto exe = platform::ExecutablePath();
  return exe.ok() ? *exe : std::string();
}

// The run's context: the one of the gate whose shim folder holds this
// program; only a program started elsewhere (the exec-guard word) goes by
// MARROWBAY_EXEC_GATE.
std::string GateContextPathFor(const std::string& exe, const ShimHost& host) {
  std::string own = OwnGateContextPath(exe, host.os);
  // Blank text counts as unset, which leaves the caller with an empty path and so without a gate.
  if (own.empty()) return std::string(base::Trim(HostGetenv(host, "MARROWBAY_EXEC_GATE")));
  return own;
}

// A shim of a gate takes that gate's root as the root of the agent's own run
// folders; a program started elsewhere goes by its environment's (nullopt).
std::optional<std::string> OwnGateRootFor(const std::string& exe, Os os) {
  const std::string own = OwnGateContextPath(exe, os);
  if (own.empty()) return std::nullopt;
  // Goes up twice: "/x/t-7/gate.json" gives "/x/t-7" and then "/x", the folder that holds the t-
  // folders.
  return DirName(DirName(own));
}

// Whether a context read beside the shim folder `bin` names that folder.
bool NamesShimFolder(const GateContext& ctx, const std::string& bin, Os os) {
  const bool fold = platform::CaseInsensitivePaths(os);
  // The second comparison covers a shim_dir that reaches the folder through a symbolic link; bin
  // is compared as given.
  return SamePathDir(ctx.shim_dir, bin, fold, os) || SamePathDir(ResolveLinks(ctx.shim_dir), bin, fold, os);
}

// The search list behind the shim folder: the child's PATH, then the
// executor's own.
std::string SearchList(const GateContext& ctx, const ShimHost& host) {
  std::string list = HostGetenv(host, "PATH");
  if (!base::Trim(ctx.orig_path).empty()) list += platform::PathListSeparator(host.os) + ctx.orig_path;
  return list;
}

// Lookups of one name in one list, remembered for the life of the process.
base::Result<std::string> Lookup(std::string_view name, const std::string& list, const std::string& exclude,
                                 const ShimHost& host) {
  auto& memo = LookupMemo();
  // The NUL bytes keep the parts apart, so "a" + "bc" and "ab" + "c" get different keys. PATHEXT
  // and the system are not in the key and are taken as fixed for the process. Failed lookups are
  // remembered as well.
  std::string key = std::string(name) + '\0' + list + '\0' + exclude;
  auto it = memo.find(key);
  if (it != memo.end()) return it->second;
  auto r = LookPathExcluding(name, list, exclude, host.os, HostGetenv(host, "PATHEXT"));
  memo.emplace(std::move(key), r);
  return r;
}

// Now, in the host's offset: the one the gate worked out while it holds
// and TZ is the one it was worked out for, else the system's.
base::Time JournalStamp(const GateContext& ctx, const ShimHost& host) {
  base::Time t = base::Time::NowUTC();
  bool same_tz;
  if (host.getenv) {
    // The hook cannot tell an unset TZ from an empty one, so here an empty answer matches an empty
    // stamp_tz.
    same_tz = host.getenv("TZ") == ctx.stamp_tz;
  } else {
    const char* tz = std::getenv("TZ");
    // An unset TZ matches a context that has no TZ of its own. A TZ that is set but empty matches
    // nothing and goes to Local(), because the system does not treat it like an unset one.
    same_tz = tz == nullptr ? ctx.stamp_tz.empty() : (*tz != '\0' && ctx.stamp_tz == tz);
  }
  // The offset must be shorter than a day, which also makes the cast below fit. The window
  // includes its start but not its end: with stamp_from 1000 and stamp_until 2000, second 1999
  // takes the gate's offset and second 2000 goes to Local().
  if (same_tz && ctx.stamp_offset_sec > -86400 && ctx.stamp_offset_sec < 86400 && ctx.stamp_until > ctx.stamp_from && t.unix_sec >= ctx.stamp_from && t.unix_sec < ctx.stamp_until) {
    t.offset_sec = static_cast<int32_t>(ctx.stamp_offset_sec);
    return t;
  }
  return t.Local();
}

// An empty journal path turns journaling off. The time is stamped here, so callers leave the
// entry's at field alone.
void Journal(const GateContext& ctx, GateEntry e, const ShimHost& host) {
  if (ctx.journal.empty()) return;
  e.at = JournalStamp(ctx, host);
  if (e.command.size() > kJournalCommandMax) e.command = base::ClipBytes(e.command, kJournalCommandMax) + "…";
  // Failures are not reported: the command's fate does not hang on the journal.
  (void)AppendLine(ctx.journal, base::WriteJson(ToJson(e)), /*create=*/true);
}

// One matching segment of a chained command is enough. The result marks journal entries and has no
// part in the verdict.
bool SysopsFlag(std::string_view text) {
  for (const auto& h : vocab::SegmentHeads(text)) {
    if (IsSysopsHead(h)) return true;
  }
  return false;
}

// The real command: found behind the shim folder and started in place of
// this process.
ShimResult ExecReal(const GateContext& ctx, const std::string& name, const std::vector<std::string>& args,
                    std::ostream& err, const ShimHost& host) {
  // Leaving out ctx.shim_dir matters: without it the search could find this shim again and start
  // it in a loop.
  auto path = Lookup(name, SearchList(ctx, host), ctx.shim_dir, host);
  if (!path.ok()) {
    err << base::NeutralizeControls(name) << ": command not found\n";
    err.flush();
    return {kShimNotFound, {}};
  }
  if (host.os == Os::kWindows) {
    // Batch files on Windows are run by cmd.exe, which parses their arguments once more. A
    // complaint from this check ends the run before anything is started.
    if (auto bad = runtimes::CheckBatchEntryArgs(*path, args, "")) {
      err << kStop << " MarrowBay 权限闸没有起这条命令：" << base::NeutralizeControls(bad.message()) << "\n";
      err.flush();
      return {kShimCannotRun, {}};
    }
  }
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  // The program is started from the resolved path but sees the name it was called by, which
  // programs that act on argv[0] depend on.
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  // Text still in the buffer would be lost once exec replaces the process.
  err.flush();
  auto exec = host.exec ? host.exec : platform::ExecReplace;
  base::Error e = exec(*path, argv);
  if (!e) return {0, {}};  // a test host that records instead of replacing
  err << base::NeutralizeControls(name) << ": " << e.message() << "\n";
  err.flush();
  return {kShimCannotRun, {}};
}

// A command the Runtime runs again after it restarted for the tier the
// command asked for: started as a child and waited for, so that its exit
// code reaches the journal (the turn judges the restart by it).
ShimResult RunRerun(const GateContext& ctx, const std::string& name, const std::vector<std::string>& args,
                    GateEntry e, std::ostream& err, const ShimHost& host) {
  auto path = Lookup(name, SearchList(ctx, host), ctx.shim_dir, host);
  e.rerun = true;
  // Even a command that is not found gets a journal entry with an exit code, so the rerun leaves a
  // result behind.
  if (!path.ok()) {
    e.exit_code = kShimNotFound;
    Journal(ctx, e, host);
    err << base::NeutralizeControls(name) << ": command not found\n";
    err.flush();
    return {kShimNotFound, {}};
  }
  platform::ProcessSpec spec;
  spec.program = *path;
  spec.args = args;
  spec.in = platform::Stdio::Inherit();
  spec.out = platform::Stdio::Inherit();
  spec.err = platform::Stdio::Inherit();
  err.flush();
  // The child writes to the same inherited output, so anything still buffered here would otherwise
  // appear after the child's own text.
  std::cout.flush();
  auto started = platform::StartProcess(spec);
  if (!started.ok()) {
    // The journal holds -1 when the child did not start or its end could not be learned; the
    // caller gets kShimCannotRun in both cases.
    e.exit_code = -1;
    Journal(ctx, e, host);
    err << base::NeutralizeControls(name) << ": " << started.error().message() << "\n";
    err.flush();
    return {kShimCannotRun, {}};
  }
  auto status = (*started)->Wait();
  e.exit_code = status.ok() ? status->code : -1;
  Journal(ctx, e, host);
  if (!status.ok()) return {kShimCannotRun, {}};
  // Follows the shell convention for a child ended by a signal: signal 9 gives 128 + 9 = 137.
  return {status->signaled() ? 128 + status->signal : status->code, {}};
}

// Compares the whole text exactly, so a command with other spacing or quoting is not taken for a
// rerun.
bool IsRerun(const GateContext& ctx, std::string_view text) {
  return std::find(ctx.rerun.begin(), ctx.rerun.end(), text) != ctx.rerun.end();
}

// Runs a command that has already been allowed; the verdict must be settled and journaled by the
// caller. With the sysops tier granted and a text that qualifies on this system, it first asks for
// a run outside the sandbox, and otherwise starts the command in place.
ShimResult RunAllowed(GateContext& ctx, const std::string& name, const std::vector<std::string>& args,
                      const std::string& text, std::ostream& err, const ShimHost& host) {
  if (HasTier(ctx.granted, vocab::tier::kSysops) && SysopsOutsideSandboxFor(host.os, text)) {
    OutsideRun r = ExecGuardRequestSysops(ctx, text, HostCwd(host), ctx.wait_timeout_sec);
    // An empty reason means the request was carried out, so the command must not be started a
    // second time below. With a reason given, a notice is printed and the command runs in place.
    if (r.reason.empty()) {
      int64_t code = r.verdict.exit_code.value_or(0);
      // This entry comes on top of the one the caller wrote, and records the exit code of the
      // outside run.
      GateEntry e;
      e.command = text;
      e.verdict = "allow";
      e.cap = "SYSOPS";
      e.tier = "sysops";
      e.why = "沙箱外代跑（launchd 拒绝沙箱内的服务登记）· 退出码 " + std::to_string(code);
      e.sysops = true;
      Journal(ctx, e, host);
      // Writing by length keeps NUL bytes in the output. A newline is added only when there is
      // output and it does not already end in one.
      std::cout.write(r.verdict.output.data(), static_cast<std::streamsize>(r.verdict.output.size()));
      if (!r.verdict.output.empty() && r.verdict.output.back() != '\n') std::cout << '\n';
      std::cout.flush();
      if (!base::Trim(r.verdict.why).empty()) err << "   " << base::NeutralizeControls(r.verdict.why) << "\n";
      err.flush();
      return {static_cast<int>(code), {}};
    }
    err << kInfo << " MarrowBay 权限闸：沙箱外代跑不可用（" << base::NeutralizeControls(r.reason) << "），就地执行 "
        << base::NeutralizeControls(name) << "\n";
  }
  return ExecReal(ctx, name, args, err, host);
}

}  // namespace

// Both caches outlive a single call, so a test that changes gate.json, the files on the path or
// PATHEXT needs this before it goes on.
void ResetShimCachesForTest() {
  ContextCache() = CachedContext{};
  LookupMemo().clear();
}

// --- start-up test ---------------------------------------------------------

bool IsOwnProgramName(std::string_view base) {
  // Matches by prefix, so "Vantrel-Dev.exe" becomes "vantrel-dev" and counts as one of the
  // program's own names, while ShimDispatchName compares whole names.
  std::string n = DropExe(base::AsciiLower(base::Trim(base)));
  if (n.rfind("vantrel", 0) == 0 || n.rfind("vtrl", 0) == 0) return true;
  return front::IsLegacyProgramName(n);
}

// The flag tells whether the name may stand for a command. "Git.EXE" is lowered and then stripped,
// giving {"git", true}; the program's own names give false, as does any name when no gate is set.
std::pair<std::string, bool> ShimDispatchName(std::string_view exe, bool gate_set) {
  if (!gate_set) return {"", false};
  std::string n = DropExe(base::AsciiLower(BaseName(exe)));
  if (n.empty() || n == "." || n == "\\" || n == "vantrel" || n == "vtrl" || front::IsLegacyProgramName(n)) {
    return {"", false};
  }
  return {n, true};
}

std::string ForeignNameRefusal(std::string_view exe, std::string_view argv0) {
  std::string name;
  // The program file is looked at before argv[0], so with "/opt/git" and "vantrel" the message
  // names "git". If neither holds a foreign name, the result is empty and the caller prints
  // nothing.
  for (std::string_view p : {exe, argv0}) {
    std::string base = BaseName(p);
    if (!base.empty() && !IsOwnProgramName(base)) {
      name = base;
      break;
    }
  }
  if (name.empty()) return {};
  return std::string(kStop) + " 这是 vantrel 的程序文件，却以「" + base::NeutralizeControls(name) +
         "」这个名字启动：它不在 MarrowBay 权限闸里（MARROWBAY_EXEC_GATE 没有指向一个能用的闸），"
         "也不是 vantrel 自己的名字 —— 不会把它当作 vantrel 执行，也不会替它跑同名的命令。"
         "要用 vantrel，请以 vantrel 或 vtrl 的名字运行它。\n";
}

// True means that running the name would lead back to this program. When nothing is found, a
// program inside the shim folder still gets false, so that RunExecGuard goes on and ExecReal can
// report "command not found"; one started elsewhere gets true.
bool ShimForwardVerdict(const std::string& exe, const std::string& name, const std::string& path_list,
                        const std::string& shim_dir, const LookPathFn& look, const SameFileFn& same, bool fold,
                        Os os) {
  auto found = look(name, path_list, shim_dir);
  if (!found.ok()) return !SamePathDir(DirName(exe), shim_dir, fold, os);
  return same(*found, exe);
}

// Judges by the shape of the path alone and does not check that the file exists. "/x/t-7/bin/git"
// gives "/x/t-7/gate.json", while "/usr/bin/git" gives an empty string because "usr" does not
// begin with "t-".
std::string OwnGateContextPath(const std::string& exe, Os os) {
  if (exe.empty()) return {};
  const std::string bin = DirName(exe);
  if (BaseName(bin) != "bin" || bin == exe) return {};
  const std::string dir = DirName(bin);
  if (BaseName(dir).rfind("t-", 0) != 0) return {};
  return dir + platform::PathSeparator(os) + "gate.json";
}

// False on a missing, unreadable or mismatched context does not let the command through:
// RunExecGuard makes the same checks again and refuses with a message for the case at hand.
bool ShimForwardsToSelf(const std::string& exe, const std::string& name, const ShimHost& host) {
  std::string gate = GateContextPathFor(exe, host);
  if (gate.empty()) return false;
  const auto& ctx = ContextAt(gate);
  if (!ctx.ok()) return false;
  if (!OwnGateContextPath(exe, host.os).empty() && !NamesShimFolder(*ctx, DirName(exe), host.os)) return false;
  auto look = [&](std::string_view n, std::string_view list, std::string_view exclude) {
    // Going through Lookup fills the memo, so ExecReal later gets the same answer for this name
    // without a second search.
    return Lookup(n, std::string(list), std::string(exclude), host);
  };
  return ShimForwardVerdict(exe, name, SearchList(*ctx, host), ctx->shim_dir, look, SameExecutableFile,
                            platform::CaseInsensitivePaths(host.os), host.os);
}

// --- guarded shells --------------------------------------------------------

bool IsGuardedShell(std::string_view raw) {
  std::string n = BaseName(base::Trim(raw));
  n = base::AsciiLower(DropExe(n));
  return n == "sh" || n == "bash" || n == "zsh" || n == "dash";
}

// Steps over the shell's options to find the command text. As in the shells, that text is the
// first operand after the options and not the word right after -c: for "-c -e 'ls'", both options
// are passed and "ls" is returned. kNone means there is no -c command to judge, and kUnparsed
// means an option was not understood, so the caller has to judge the whole command line.
ShellPayload ShellDashCPayload(std::string_view shell_raw, const std::vector<std::string>& args) {
  const std::string shell = base::AsciiLower(DropExe(BaseName(base::Trim(shell_raw))));
  const bool bash = shell == "bash", zsh = shell == "zsh";
  // Single-letter options each shell knows without a value; zsh knows one
  // for every letter and digit.
  const std::string_view letters = bash ? "abcefhiklmnprstuvxBCDEHPT" : "abcefhiklmnpqsuvxCEIV";
  // These letters take the next argument as their value, as in "-o pipefail".
  const std::string_view value_letters = bash ? "oO" : "o";
  static const std::set<std::string, std::less<>> kBashLong = {
      "--debug",   "--debugger", "--dump-po-strings", "--dump-strings", "--help",       "--login",
      "--noediting", "--noprofile", "--norc",         "--posix",        "--pretty-print", "--restricted",
      "--verbose", "--version",  "--wordexp"};
  auto long_takes_value = [&](std::string_view a) {
    return (bash && (a == "--rcfile" || a == "--init-file")) || (zsh && a == "--emulate");
  };
  auto long_known = [&](std::string_view a) { return (bash && kBashLong.count(a)) || zsh; };
  auto known_letter = [&](char c) {
    if (zsh) return std::isalnum(static_cast<unsigned char>(c)) != 0;
    return letters.find(c) != std::string_view::npos;
  };

  bool has_c = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // Either word ends the options and is itself skipped; what follows is an operand even if it
    // starts with a dash.
    if (a == "--" || a == "-") {
      ++i;
      break;
    }
    if (a.rfind("--", 0) == 0) {
      if (long_takes_value(a)) {
        if (i + 1 >= args.size()) return {ShellPayload::kUnparsed, ""};
        i += 2;
        continue;
      }
      if (long_known(a)) {
        ++i;
        continue;
      }
      return {ShellPayload::kUnparsed, ""};
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      std::size_t values = 0;
      for (std::size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        // Only "-c" asks for a command text. In a "+" group the letter is passed over as a known
        // one and has_c stays as it was.
        if (c == 'c' && a[0] == '-') {
          has_c = true;
        } else if (value_letters.find(c) != std::string_view::npos) {
          // Values are counted here and skipped after the group, because they follow the whole
          // group. For "-oc pipefail 'ls'", o counts one value, c sets has_c, i becomes 0 + 1 + 1
          // = 2, and args[2] is "ls".
          ++values;
        } else if (!known_letter(c)) {
          return {ShellPayload::kUnparsed, ""};
        }
      }
      // A value is missing when the arguments run out: a lone "-o" has i 0, one value and size 1,
      // and 0 + 1 >= 1 gives kUnparsed.
      if (i + values >= args.size()) return {ShellPayload::kUnparsed, ""};
      i += 1 + values;
      continue;
    }
    break;  // the first operand
  }
  if (!has_c || i >= args.size()) return {ShellPayload::kNone, ""};
  return {ShellPayload::kPayload, args[i]};
}

vocab::CommandEnv GuardCommandEnv(const GateContext& ctx, std::string_view path_list, platform::Os os) {
  vocab::CommandEnv env;
  env.runtime_kind = ctx.runtime_kind;
  env.os = os;
  env.search_dirs = GuardSearchDirs(path_list, ctx.shim_dir, ctx.scope_root, os);
  return env.WithLookupCache();
}

// --- the Runtime's own login -----------------------------------------------

vocab::Decision DecideGuarded(const GateContext& ctx, std::string_view command, const vocab::GrantedTiers& granted,
                              const vocab::CommandEnv& env, const vocab::Scope& scope, std::string_view work_dir,
                              const vocab::AliasResolver& aliases) {
  // The ordinary decision comes first and can only be tightened below: an allowed exec in a
  // confined run may still turn into a request for the write tier. Refusals and other tiers pass
  // through unchanged.
  vocab::Decision d = vocab::DecideRuntimeCommand(command, granted, env, scope, work_dir, aliases);
  if (!ctx.confined || !d.Allowed() || d.tier.str() != vocab::tier::kExec) return d;
  vocab::CapabilityNeed exec;
  exec.perm = d.tier;
  exec.klass = d.command_class;
  exec.evidence = std::string(command);
  // An empty result means the granted tiers already cover the writing that goes with this exec.
  if (vocab::WriteEntailedByExec({exec}, granted).empty()) return d;
  // Verdict, tier, capability and reason change together, because the approval request and the
  // journal entry are both built from them and must speak of writing, not of exec.
  d.verdict = std::string(vocab::verdict::kNeedGrant);
  d.tier = vocab::PermKey(std::string(vocab::tier::kWrite));
  d.capability = vocab::ClassCapability(vocab::cls::kFileWrite);
  d.why = "跑 `" + std::string(command) + "` 的产物要落盘，而这一趟没批「" + d.tier.Label() +
          "」—— 外层边界不让它往工作目录里写，批了「" + d.tier.Label() + "」才跑";
  return d;
}

// Splits text into words only where the shell would add no meaning of its own, and gives nullopt
// otherwise. "git log 'a b'c" yields git, log and "a bc"; "echo $HOME" yields nullopt.
std::optional<std::vector<std::string>> SimpleCommandWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it must be cleared before the next word
      // is collected.
      cur.clear();
      in_word = false;
      continue;
    }
    if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(text.substr(i + 1, end - i - 1));
      // Set even when the quotes hold nothing, so that '' still counts as an empty word.
      in_word = true;
      i = end;
      continue;
    }
    if (c == '"') {
      auto end = text.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view inside = text.substr(i + 1, end - i - 1);
      // Double quotes do not switch these characters off in a shell, so the text inside would not
      // be literal.
      if (inside.find_first_of("$`\\") != std::string_view::npos) return std::nullopt;
      cur.append(inside);
      in_word = true;
      i = end;
      continue;
    }
    if (std::string_view(";&|<>()`$\\\n\r*?[]{}~#!").find(c) != std::string_view::npos) return std::nullopt;
    cur += c;
    in_word = true;
  }
  if (in_word) words.push_back(std::move(cur));
  // An "=" in the first word may be a variable assignment ahead of the command, as in "A=1 git",
  // so the first word could not be taken as the program.
  if (words.empty() || words[0].find('=') != std::string::npos) return std::nullopt;
  return words;
}

// Accepts a command that equals one from the Runtime's list word for word, or one made of a listed
// prefix, a value for it, and then only -w, -s and -a options with an -s that names one of the
// Runtime's services. The first matching prefix settles the answer.
bool IsOwnAuthSimpleCommand(std::string_view kind, const std::vector<std::string>& argv) {
  auto split = [](std::string_view s) {
    std::vector<std::string> out;
    for (auto w : vocab::ShellWords(s)) out.emplace_back(w);
    return out;
  };
  for (const auto& safe : runtimes::RuntimeOwnAuthSafeCommands(kind)) {
    if (argv == split(safe)) return true;
  }
  const auto services = runtimes::RuntimeOwnKeychainServices(kind);
  for (const auto& prefix : runtimes::RuntimeOwnAuthCommands(kind)) {
    auto pw = split(prefix);
    if (argv.size() <= pw.size() || !std::equal(pw.begin(), pw.end(), argv.begin())) continue;
    // The value of the prefix's last option, then only -s SERVICE and -w.
    if (argv[pw.size()].empty() || argv[pw.size()][0] == '-') return false;
    bool service = false;
    for (std::size_t i = pw.size() + 1; i < argv.size(); ++i) {
      if (argv[i] == "-w") continue;
      // An -s or -a at the very end has no value, fails this test and falls through to the
      // refusal.
      if ((argv[i] == "-s" || argv[i] == "-a") && i + 1 < argv.size()) {
        if (argv[i] == "-s") {
          std::string v = base::AsciiLower(argv[i + 1]);
          for (const auto& svc : services) service = service || v.find(base::AsciiLower(svc)) != std::string::npos;
        }
        ++i;
        continue;
      }
      return false;
    }
    return service;
  }
  return false;
}

bool IsSysopsHead(std::string_view head) {
  static const char* const kHeads[] = {"nginx",    "certbot", "ufw",     "pfctl",     "iptables",
                                       "crontab",  "useradd", "systemctl", "launchctl", "brew"};
  for (const char* h : kHeads) {
    if (head == h) return true;
  }
  return false;
}

// --- the shim body ---------------------------------------------------------

ShimResult RunExecGuard(const std::vector<std::string>& args, std::ostream& err, const ShimHost& host) {
  std::string name;
  std::size_t i = 0;
  // When --name is repeated, the last one wins. A --name with no word after it is not consumed
  // here.
  while (i + 1 < args.size() && args[i] == "--name") {
    name = args[i + 1];
    i += 2;
  }
  // Drops a single "--", so a further one stays with the command as its own argument.
  if (i < args.size() && args[i] == "--") ++i;
  const std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
  // This result carries an error for RunGuardProgram to print; the refusals below write their own
  // message and return just a code.
  if (base::Trim(name).empty()) return {1, base::Error::New("exec-guard: 没说要转发哪个命令")};
  const std::string shown = base::NeutralizeControls(name);

  // Without a usable context the command is refused rather than run unchecked.
  auto refuse_ctx = [&](const char* what) {
    err << kStop << " MarrowBay 权限闸：" << what << "，拒绝执行 " << shown << "\n";
    err.flush();
    return ShimResult{kShimRefused, {}};
  };
  const std::string exe = HostExe(host);
  std::string gate = GateContextPathFor(exe, host);
  if (gate.empty()) return refuse_ctx("拿不到这一趟的授权上下文");
  const auto& loaded = ContextAt(gate);
  if (!loaded.ok()) {
    return refuse_ctx(loaded.error().Is(kGateUnreadable) ? "读不到授权上下文" : "授权上下文坏了");
  }
  // A gate.json found by its place beside the shim folder must also name that folder; otherwise it
  // belongs to another one and its grants do not apply here.
  if (!OwnGateContextPath(exe, host.os).empty() && !NamesShimFolder(*loaded, DirName(exe), host.os)) {
    return refuse_ctx("授权上下文不是这个垫片目录的");
  }
  // Works on a copy, so the rest of the run neither changes the cached context nor depends on the
  // cache slot staying put.
  GateContext ctx = *loaded;

  // This text is what gets judged, shown and journaled. The command itself is started from the
  // untouched arguments in rest.
  std::string text(name);
  for (const auto& a : rest) text += " " + base::ShellWord(a);
  text = std::string(base::Trim(text));
  std::optional<std::vector<std::string>> argv_words;
  if (IsGuardedShell(name)) {
    ShellPayload p = ShellDashCPayload(name, rest);
    // A shell with no -c text, such as one given a script file, starts at once, with no decision
    // and no journal entry.
    if (p.kind == ShellPayload::kNone) return ExecReal(ctx, name, rest, err, host);
    // For kUnparsed, text stays the whole shell command line and argv_words stays empty. The
    // decision below still applies, but the login shortcut and the timeout limit do not.
    if (p.kind == ShellPayload::kPayload) {
      text = std::string(base::Trim(p.text));
      argv_words = SimpleCommandWords(text);
    }
  } else {
    std::vector<std::string> w{name};
    w.insert(w.end(), rest.begin(), rest.end());
    argv_words = std::move(w);
  }

  // The text and the split words must both pass, since a match here skips the decision altogether.
  if (argv_words && runtimes::IsRuntimeOwnAuthCommand(ctx.runtime_kind, text) &&
      IsOwnAuthSimpleCommand(ctx.runtime_kind, *argv_words)) {
    GateEntry e;
    e.command = text;
    e.verdict = "allow";
    e.cap = "CREDENTIAL";
    e.why = "这是 " + ctx.runtime_kind + " 在取**它自己**的登录态 —— Runtime 自身认证与 Agent 读用户凭据是两件事";
    Journal(ctx, e, host);
    return ExecReal(ctx, name, rest, err, host);
  }

  const std::string list = SearchList(ctx, host);
  // Gives the decision the name behind a link: a word found as a link to "/opt/tool-2" resolves to
  // "tool-2". Words that are not found give nullopt.
  vocab::AliasResolver resolve = [&](const std::string& word) -> std::optional<std::string> {
    auto found = Lookup(word, list, ctx.shim_dir, host);
    if (!found.ok()) return std::nullopt;
    std::string real = BaseName(ResolveLinks(*found));
    if (real.empty()) return std::nullopt;
    return real;
  };
  // Program lookups of the decision see the real programs, not the shims.
  vocab::CommandEnv env = GuardCommandEnv(ctx, list, host.os);
  vocab::Scope scope = vocab::NewScopeWith(ctx.scope_root, ctx.task_id, ctx.system_targets, ctx.system_paths, host.os);
  // The run's temporary folder is the one the executor named: this
  // process's TMPDIR is the Runtime's to set.
  scope.temp_dir = ctx.temp_dir;
  scope.gate_root = OwnGateRootFor(exe, host.os);
  // Relative operands are where the command really runs.
  const std::string cwd = HostCwd(host);
  vocab::Decision d = DecideGuarded(ctx, text, ToGranted(ctx.granted), env, scope, cwd, resolve);
  const bool sysops = SysopsFlag(text);

  // Waiting needs a verdict that a grant could change and a positive timeout. A Runtime probing
  // itself gets its answer at once.
  if (d.verdict == vocab::verdict::kNeedGrant && ctx.wait_timeout_sec > 0 && !runtimes::IsRuntimeSelfProbeCommand(text)) {
    // The wait for the user lasts as long as the caller waits: not past
    // the limit of a timeout wrapped around the command, nor once the
    // caller has gone. The broker withdraws the card when this shim ends.
    const std::optional<WrapperLimit> limit = argv_words ? TimeoutWrapperLimit(*argv_words) : std::nullopt;
    platform::ParentWatch parent;
    CallerWait caller;
    if (limit) caller.deadline = std::chrono::steady_clock::now() + limit->after;
    // The callback refers to parent, which must live until the wait has returned.
    caller.gone = [&parent] { return parent.Gone(); };
    GrantWait w = ExecGuardWaitForApproval(ctx, text, d, err, caller);
    if (w.caller != CallerEnd::kNone) {
      // At the deadline the exit code is the wrapper's own, so the caller sees what the timeout
      // would have given. A deadline is set only when limit has a value, and this access depends
      // on that.
      return {w.caller == CallerEnd::kDeadline ? limit->exit_code : kShimRefused, {}};
    }
    // Without a grant, control goes on below with the first decision, which is then journaled and
    // refused.
    if (w.granted) {
      GateEntry e;
      e.command = text;
      e.verdict = "allow";
      e.cap = d.capability.str();
      e.tier = d.tier.str();
      e.why = "用户远程批准了「" + d.tier.Label() + "」";
      e.approved = true;
      e.sysops = sysops;
      Journal(ctx, e, host);
      return RunAllowed(ctx, name, rest, text, err, host);
    }
  }
  GateEntry e;
  e.command = text;
  e.verdict = d.verdict;
  e.cap = d.capability.str();
  e.tier = d.tier.str();
  e.why = d.why;
  e.scope = d.scope_violation;
  e.sysops = sysops;
  // Must come before the Journal call: RunRerun writes this entry itself once it knows the exit
  // code, and journaling here as well would record the command twice.
  if (d.Allowed() && IsRerun(ctx, text)) return RunRerun(ctx, name, rest, e, err, host);
  Journal(ctx, e, host);
  if (d.Allowed()) return RunAllowed(ctx, name, rest, text, err, host);
  err << kStop << " MarrowBay 权限闸拦下了这条命令：\n"
      << "   " << base::NeutralizeControls(text) << "\n"
      << "   " << base::NeutralizeControls(d.why) << "\n"
      << "   （这道闸在 MarrowBay 的执行体里，与 Runtime 是哪一家无关）\n";
  err.flush();
  return {kShimRefused, {}};
}

int RunGuardProgram(const std::vector<std::string>& argv, std::ostream& err, const ShimHost& host) {
  const std::string exe = HostExe(host);
  const std::string argv0 = argv.empty() ? std::string() : argv[0];
  // An empty argv is handled apart because begin() + 1 would run past its end.
  const std::vector<std::string> rest(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  if (exe.empty()) {
    // Which gate's shim this is cannot be told without the program file.
    err << kStop << " MarrowBay 权限闸：找不到自己的程序文件，拒绝执行 " << base::NeutralizeControls(BaseName(argv0))
        << "\n";
    err.flush();
    return kShimRefused;
  }
  ShimResult r;
  // Under one of its own names the program expects the "--name X --" words from its caller; under
  // another name they are built below.
  if (IsOwnProgramName(BaseName(exe))) {
    r = RunExecGuard(rest, err, host);
  } else {
    auto [name, candidate] = ShimDispatchName(exe, !HostGetenv(host, "MARROWBAY_EXEC_GATE").empty());
    // A name that is not a shim of a gate, or one whose command leads back
    // here, has nothing to run: the real command would be this program.
    if (!candidate || ShimForwardsToSelf(exe, name, host)) {
      err << ForeignNameRefusal(exe, argv0);
      err.flush();
      return kShimCannotRun;
    }
    // "git log" becomes "--name git -- log". The "--" keeps a user argument such as "--name" from
    // being read as the guard's own option.
    std::vector<std::string> words = {"--name", name, "--"};
    words.insert(words.end(), rest.begin(), rest.end());
    r = RunExecGuard(words, err, host);
  }
  if (r.error) {
    err << "错误: " << base::NeutralizeControls(r.error.message()) << "\n";
    err.flush();
    return 1;
  }
  return r.code;
}

}  // namespace enforce
