/*
 * Finds out whether tools are present and working, and sorts requirements by what could be done
 * about the missing ones. ProbeEnv tries a module import, a container or a program on the host,
 * depending on the registry entry, and reports one EnvStatus. Version runs go through memos that
 * the whole process shares, so repeated probes need not start the program again. ProbeAll spreads
 * ProbeEnv over a few threads, while CheckRequirements calls it in turn and adds the minimum
 * version. VerifyManagedBinaryRuns checks a fresh install without the memos.
 */
#include "provision/probe.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <re2/re2.h>

#include "base/file_memo.h"
#include "base/unicode.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/processors.h"
#include "provision/machine.h"
#include "provision/plan.h"
#include "provision/python_env.h"
#include "provision/registry.h"
#include "provision/toolchain_roots.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

using std::chrono::seconds;

// Anything that exists and is not a directory passes. The mask 0111 is octal and accepts an
// execute bit of the owner, the group or others.
bool IsRegularFile(const std::string& p, bool needExec) {
  if (p.empty()) return false;
  auto st = platform::StatPath(p);
  if (!st.ok() || st->kind == platform::EntryKind::kDir) return false;
  return !needExec || (st->mode & 0111) != 0;
}

bool Exists(const std::string& p) { return IsRegularFile(p, false); }

// Gives the text of the first capture group, matched anywhere in the text. A bad pattern, a
// pattern without a group and a failed match all give "", which the callers take as an unknown
// version.
std::string FirstGroup(const std::string& pattern, const std::string& text) {
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok() || re.NumberOfCapturingGroups() < 1) return {};
  std::string g;
  if (!RE2::PartialMatch(text, re, &g)) return {};
  return g;
}

// A tool meant for a container or a remote service is reported as blocked whatever the given
// state, so CheckRequirements does not list it as fixable.
std::string BlockedIfContainerScope(const EnvEntry& e, std::string state) {
  if (e.DefaultScope == kScopeContainer || e.DefaultScope == kScopeRemoteService) return kBlockedEnvironment;
  return state;
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : vocab::text::Fields(text)) out.emplace_back(w);
  return out;
}

// The container probe; usable or not.
bool ProbeContainer(const DockerProbeConfig& c, EnvStatus* out) {
  // Without a docker program on the search path the inspection could not
  // start: the answer is known without preparing a child.
  if (!LookOK("docker")) return false;
  platform::CancelToken ctx;
  CommandRun running = RunStdoutOnly(ctx, {"docker", "inspect", "-f", "{{.State.Running}}", c.ContainerName},
                                     M().probeLimit);
  // A stopped container prints "false" and a missing one makes the command fail; both count as
  // unusable.
  if (running.err || vocab::text::TrimSpace(running.output) != "true") return false;
  if (c.HealthCheck) {
    CommandRun health = RunStdoutOnly(ctx, {"docker", "inspect", "-f", "{{.State.Health.Status}}", c.ContainerName},
                                      M().probeLimit);
    std::string h(vocab::text::TrimSpace(health.output));
    // A failed query or an empty answer does not rule the container out, because docker cannot
    // fill this template for a container without a health check. A reported status other than
    // "healthy", such as "starting", does.
    if (!health.err && !h.empty() && h != "healthy") return false;
  }
  EnvStatus s;
  s.Installed = s.Satisfied = true;
  s.State = kEnvAvailableContainer;
  s.Source = kSourceContainer;
  s.ContainerName = c.ContainerName;
  if (!c.VersionCommand.empty()) {
    std::vector<std::string> argv = {"docker", "exec", c.ContainerName};
    for (auto& w : Words(c.VersionCommand)) argv.push_back(std::move(w));
    CommandRun v = RunCaptured(ctx, argv, M().probeLimit);
    // The container has already been found running, so a failed version query leaves it available,
    // with an empty version and a note.
    if (v.err) {
      s.Why = "容器在跑但版本探测失败";
    } else {
      s.Version = FirstGroup(c.VersionPattern, v.output);
    }
  }
  *out = s;
  return true;
}

// For each program name the search path comes first, then the entry's extra places; the managed
// folders are tried after all names have failed. A copy installed by the user therefore wins over
// a managed one, even under a later name.
std::string FindProgram(const EnvEntry& e) {
  for (const auto& p : e.ProbeBinaries) {
    if (auto found = LookPath(p); found.ok() && !vocab::text::TrimSpace(*found).empty()) return *found;
    if (e.ExtraLookupPaths) {
      for (const auto& cand : e.ExtraLookupPaths(p)) {
        if (Exists(cand)) return cand;
      }
    }
  }
  for (const auto& folder : ManagedToolchainBinCandidates(e.Name)) {
    for (const auto& p : e.ProbeBinaries) {
      if (std::string x = ExecutableInFolder(folder, p); !x.empty()) return x;
    }
  }
  return {};
}

}  // namespace

std::string ExecutableInFolder(const std::string& folder, const std::string& name) {
  const Machine& m = M();
  const platform::Os os = m.Os();
  if (folder.empty() || name.empty()) return {};
  // Windows has no execute bit to test, so the PATHEXT suffixes decide, in their order. The bare
  // name comes last and covers names that already carry their suffix.
  if (os == platform::Os::kWindows) {
    for (const auto& suf : platform::ExecutableSuffixes(os, m.Getenv("PATHEXT"))) {
      std::string p = JoinForOS(os, {folder, name + suf});
      if (IsRegularFile(p, false)) return p;
    }
    std::string bare = JoinForOS(os, {folder, name});
    return IsRegularFile(bare, false) ? bare : "";
  }
  std::string p = JoinForOS(os, {folder, name});
  return IsRegularFile(p, true) ? p : "";
}

// Trimming comes before the cut at the line end, or leading blank lines would yield an empty first
// line. The limit of 200 counts characters and not bytes, so a multi-byte character is not split.
std::string ClipVersionSay(std::string_view text) {
  std::string_view t = vocab::text::TrimSpace(text);
  auto nl = t.find_first_of("\r\n");
  std::string first(vocab::text::TrimSpace(t.substr(0, nl)));
  if (first.empty()) return "（它一个字都没说）";
  if (base::RuneCount(first) > 200) return base::ClipRunes(first, 200) + "…";
  return first;
}

VersionRun RunVersionCommandChecked(const std::string& program, const EnvEntry& entry) {
  platform::CancelToken ctx;
  std::vector<std::string> argv = {program};
  for (auto& a : VersionArgs(entry)) argv.push_back(std::move(a));
  CommandRun r = RunCaptured(ctx, argv, M().probeLimit);
  VersionRun v;
  // Separate from ok: a run that ended in time with a non-negative exit code has answered, even if
  // it is reported as an error below.
  v.answered = !r.timedOut && r.exitCode >= 0;
  std::string s(vocab::text::TrimSpace(r.output));
  if (r.err) {
    // A failed run that printed nothing is described by the error's own message, so the user still
    // gets a cause.
    v.said = s.empty() ? r.err.message() : s;
    return v;
  }
  v.ok = true;
  v.said = s;
  v.version = FirstGroup(entry.VersionPattern, r.output);
  return v;
}

// A version run is asked again when the program or the folder it was found
// in changes (an upgrade replaces the file, an install adds one beside it),
// and at the latest after an hour: a resident executor probes before every
// task, and the version runs of the JVM tools alone cost it seconds of CPU.
base::FileMemo<VersionRun>& ToolProbeMemo() {
  static base::FileMemo<VersionRun> memo(std::chrono::hours(1), base::MemoWatch::kFileAndFolder);
  return memo;
}

// An import depends on the interpreter's packages, which change without the
// interpreter: it is asked again after five minutes.
base::FileMemo<VersionRun>& ModuleProbeMemo() {
  static base::FileMemo<VersionRun> memo(std::chrono::minutes(5));
  return memo;
}

// Clears both memos, so the next probe runs its command again without waiting for the age limits.
void ForgetToolProbes() {
  ToolProbeMemo().Forget();
  ModuleProbeMemo().Forget();
}

// The environment is part of the key because a version run can depend on it. Byte 1 starts a group
// and byte 0 precedes each word, so the arguments "a b" and "a", "b" give different keys. With one
// argument and one variable the key reads: what, 1, program, 0, argument, 1, program, 0, variable.
std::string ProbeMemoKey(std::string_view what, const std::string& program, const std::vector<std::string>& args) {
  std::string key(what);
  for (const auto* words : {&args, &M().env}) {
    key += '\1';
    key += program;
    for (const auto& w : *words) {
      key += '\0';
      key += w;
    }
  }
  return key;
}

// Turns "not usable" into what could be done about it. A userspace tool without a single planned
// step is blocked, and one system-level step among several is enough to report a system change,
// even if a managed archive is planned too.
std::string MissingStateFor(std::string_view name, std::string_view level) {
  if (level == kLevelUserspace) {
    auto plan = PlannedActions(name);
    if (!plan.ok() || plan->empty()) return kBlockedEnvironment;
    for (const auto& a : *plan) {
      if (a.Level == kLevelSystem) return kEnvRequiresSystemChange;
    }
    return kEnvBootstrappableUserspace;
  }
  if (level == kLevelSystem) return kEnvRequiresSystemChange;
  return kBlockedEnvironment;
}

EnvStatus ProbeEnv(std::string_view name) {
  auto entry = LookupEnvEntry(name);
  EnvStatus s;
  s.Name = std::string(name);
  if (!entry) {
    s.State = kBlockedEnvironment;
    s.Why = "未知工具链: " + s.Name;
    return s;
  }
  const EnvEntry& e = *entry;
  if (e.ModuleProbe) return ProbeModule(s.Name, *e.ModuleProbe);
  // A container that cannot be used is no final answer: its status is dropped and the search goes
  // on with programs on the host.
  if (e.DockerProbe) {
    EnvStatus c;
    if (ProbeContainer(*e.DockerProbe, &c)) {
      c.Name = s.Name;
      return c;
    }
  }
  std::string x = FindProgram(e);
  if (x.empty()) {
    s.Source = kSourceHost;
    s.Why = "未找到 " + vocab::text::Join(e.ProbeBinaries, " / ");
    // The extra check adds to the explanation here and nothing more; with no program found, the
    // tool stays missing even if the check succeeds.
    if (e.CheckExtra) {
      auto [ok, why] = e.CheckExtra();
      s.Why += ok ? "（但 SDK 目录存在）" : "；" + why;
    }
    if (e.DockerProbe) s.Why += "（Docker 容器也不可用）";
    s.State = BlockedIfContainerScope(e, MissingStateFor(s.Name, e.Level));
    return s;
  }
  // The pattern is added to the key because the remembered run holds the version already
  // extracted; with another pattern the same output could give another version.
  VersionRun v = ToolProbeMemo().Get(
      ProbeMemoKey("version", x, VersionArgs(e)) + '\1' + e.VersionPattern, x,
      [&] { return RunVersionCommandChecked(x, e); }, [](const VersionRun& r) { return r.ok; });
  // The fields start out as ready, and the branches below take that back. Installed stays true in
  // all of them, since a program was found.
  s.Installed = true;
  s.Version = v.version;
  s.BinaryPath = x;
  s.Satisfied = true;
  s.State = kEnvReady;
  s.Source = kSourceHost;
  if (v.ok) {
    if (e.CheckExtra) {
      auto [ok, why] = e.CheckExtra();
      if (!ok) {
        s.Satisfied = false;
        s.State = MissingStateFor(s.Name, e.Level);
        s.Why = why;
      }
    }
    return s;
  }
  // A program that is there but fails to run is installed and not satisfied, and the reason names
  // its path and what it said. Its version stays empty.
  s.Satisfied = false;
  s.State = BlockedIfContainerScope(e, MissingStateFor(s.Name, e.Level));
  s.Why = "装在 " + x + "，但它跑不起来 —— 这不是没装，是装的那一份坏了：" + ClipVersionSay(v.said);
  return s;
}

int ProbeConcurrency(int logicalProcessors) {
  // Twice the processors, kept between 1 and 8: 1 gives 2, 3 gives 6, 4 and more give 8, and 0 or
  // less gives 1.
  int l = std::min(2 * logicalProcessors, 8);
  return l <= 0 ? 1 : l;
}

std::vector<EnvStatus> ProbeAll() {
  std::vector<std::string> names;
  for (const auto& [n, e] : EnvRegistry()) names.push_back(n);
  // Sized before the threads start, so the vector does not move while workers write to it. Each
  // one writes to slots it alone has claimed, which needs no lock.
  std::vector<EnvStatus> out(names.size());
  // A fixed set of workers takes the tools in order, so the probes start in
  // a known order and no more threads exist than run at once.
  const int limit = ProbeConcurrency(platform::UsableProcessors());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands out an index once. A worker stops when its number is past the
    // end, so slow probes do not hold up the others.
    for (std::size_t i = next++; i < names.size(); i = next++) out[i] = ProbeEnv(names[i]);
  };
  std::vector<std::thread> threads;
  const std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(limit), names.size());
  // Starts at 1 because the calling thread is a worker too: with a limit of 8 and 3 tools, two
  // threads are started. With no tools none are, and work returns at once.
  for (std::size_t i = 1; i < helpers; ++i) threads.emplace_back(work);
  work();
  // The workers use names, next and out by reference, so they have to finish before the sort and
  // before these locals go away.
  for (auto& t : threads) t.join();
  std::sort(out.begin(), out.end(), [](const EnvStatus& a, const EnvStatus& b) { return a.Name < b.Name; });
  return out;
}

// Puts the status of each requirement into one of four lists, keeping the order of the input
// within a list. Duplicate requirements are reported as often as they occur.
RequirementCheck CheckRequirements(const std::vector<EnvironmentRequirement>& reqs) {
  RequirementCheck c;
  for (const auto& r : reqs) {
    EnvStatus s = ProbeEnv(r.Name);
    // A tool that is not installed keeps the state and reason from ProbeEnv; comparing versions
    // would add nothing.
    if (s.Installed && !r.MinVersion.empty()) {
      std::string level;
      if (auto it = EnvRegistry().find(r.Name); it != EnvRegistry().end()) level = it->second.Level;
      if (!s.Version.empty() && VersionCompare(s.Version, r.MinVersion) < 0) {
        s.Satisfied = false;
        s.State = MissingStateFor(r.Name, level);
        s.Why = "版本 " + s.Version + " 低于最低要求 " + r.MinVersion;
      } else if (s.Version.empty()) {
        // An unknown version does not meet a minimum. This also applies to a running container
        // whose version could not be read.
        s.Satisfied = false;
        s.State = MissingStateFor(r.Name, level);
        s.Why = "无法获取版本号，无法确认是否满足最低要求 " + r.MinVersion;
      }
    }
    if (s.Satisfied) {
      c.satisfied.push_back(std::move(s));
    } else if (s.State == kEnvBootstrappableUserspace) {
      c.fixable.push_back(std::move(s));
    } else if (s.State == kEnvRequiresSystemChange) {
      c.systemChange.push_back(std::move(s));
    } else {
      c.other.push_back(std::move(s));
    }
  }
  return c;
}

int VersionCompare(std::string_view a, std::string_view b) {
  auto pa = vocab::text::Split(a, '.');
  auto pb = vocab::text::Split(b, '.');
  // A part that is not a plain number counts as 0 as a whole: in "22.15.0-rc1" the last part
  // "0-rc1" is 0, which makes it equal to 22.15.0, and "v22" is 0 as well.
  auto num = [](const std::vector<std::string_view>& parts, std::size_t i) -> long long {
    if (i >= parts.size()) return 0;
    std::string_view p = parts[i];
    if (p.empty()) return 0;
    std::size_t k = 0;
    bool neg = false;
    if (p[0] == '+' || p[0] == '-') {
      neg = p[0] == '-';
      k = 1;
    }
    if (k == p.size()) return 0;
    long long v = 0;
    for (; k < p.size(); ++k) {
      if (p[k] < '0' || p[k] > '9') return 0;
      // Tested before the multiplication: v is at most 10^15 there, so the next value is at most
      // 10^16 + 9 and fits in a long long.
      if (v > 1'000'000'000'000'000LL) return 0;  // out of range: not a number
      v = v * 10 + (p[k] - '0');
    }
    return neg ? -v : v;
  };
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    long long x = num(pa, i), y = num(pb, i);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

base::Error VerifyManagedBinaryRuns(const std::string& tool, const std::string& binFolder) {
  auto e = LookupEnvEntry(tool);
  // With no registry entry, no program name or no version flag there is nothing to run, and the
  // install passes unchecked.
  if (!e || e->ProbeBinaries.empty() || vocab::text::TrimSpace(e->VersionFlag).empty()) return {};
  const std::string& first = e->ProbeBinaries.front();
  // Looks for the first program name in the given folder alone. A copy elsewhere on the search
  // path cannot stand in for the one just installed.
  std::string x = ExecutableInFolder(binFolder, first);
  if (x.empty()) {
    std::string shown = M().Os() == platform::Os::kWindows ? first + ".exe" : first;
    return base::Error::New(tool + " 装完之后 " + shown + " 不在固定位置 " + binFolder +
                            " —— 查找侧只扫这一个位置，不在这儿就等于没装");
  }
  platform::CancelToken ctx;
  std::vector<std::string> argv = {x};
  for (auto& a : VersionArgs(*e)) argv.push_back(std::move(a));
  // Runs the program directly and not through the memo, so the answer comes from the files now on
  // disk.
  CommandRun r = RunCaptured(ctx, argv, M().probeLimit);
  if (r.err) {
    return base::Error::New(tool + " 装完了却跑不起来：" + x + " " + e->VersionFlag + " → " + r.err.message() + "\n" +
                            std::string(vocab::text::TrimSpace(r.output)) +
                            "\n（半份比什么都没有更坏：留在盘上的话 probe 会说「装了」，而任何真去用它的任务都会失败）");
  }
  return {};
}

}  // namespace provision
