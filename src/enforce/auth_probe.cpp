/*
 * Finds out before a run whether our own layers break a Runtime's login. The file steps that a
 * token refresh needs are tried on the login paths in this process and again by a child inside the
 * boundary, which prints its report as a JSON line. The Runtime's health command is then run with
 * one layer more each time to name the layer at fault. What fails through our layers alone stops
 * the run; a probe that cannot run, or a fault of the machine itself, gives just a note. The stop
 * or pass is cached, the note is not.
 */
#include "enforce/auth_probe.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/path_text.h"
#include "base/quote.h"
#include "enforce/sys_text.h"
#include "platform/atomic_file.h"
#include "platform/dir_list.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "runtimes/child_env.h"
#include "vocab/text_util.h"

namespace enforce {
namespace {

using vocab::text::TrimSpace;

constexpr std::string_view kProbeBytes = "marrowbay auth probe\n";
// Passes and failures expire alike, so a repaired login is noticed after this time at the latest.
constexpr std::chrono::minutes kPreflightTtl{10};

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".". Only "/" counts as a separator.
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An Error is true when it holds a failure, so `ok` is its negation and the text stays empty on
// success.
AuthProbeStep Step(std::string name, const base::Error& err) {
  return {std::move(name), !err, err ? SysText(err) : std::string()};
}

// A folder is listed and not just opened, because reading its entries can be refused separately. A
// file is only opened: no token is read into memory.
base::Error ReadStep(const std::string& path, bool dir) {
  if (dir) {
    auto d = platform::OpenDir::Open(path, platform::Follow::kLinks);
    if (!d.ok()) return d.error();
    std::vector<platform::DirEntry> entries;
    return d->List(&entries);
  }
  auto f = platform::File::Open(path, platform::OpenMode::kRead);
  if (!f.ok()) return f.error();
  return f->Close();
}

// Tries the open alone; no bytes are written to the login file here.
base::Error WriteOpenStep(const std::string& path) {
  auto f = platform::File::Open(path, platform::OpenMode::kWrite);
  if (!f.ok()) return f.error();
  return f->Close();
}

base::Error MakeRegStep(const std::string& tmp) {
  auto f = platform::File::Open(tmp, platform::OpenMode::kCreateNew);
  if (!f.ok()) return f.error();
  base::Error werr = f->Write(kProbeBytes);
  base::Error cerr = f->Close();
  // The file is closed even after a failed write, and the write's error wins because it came
  // first. On success the file stays for the rename step.
  return werr ? werr : cerr;
}

// Stands for a lock folder. One that can be made but not removed fails the step as well.
base::Error MakeDirStep(const std::string& lock) {
  if (auto err = platform::MakeDir(lock, 0700)) return err;
  return platform::RemoveEmptyDir(lock);
}

base::Json StepJson(const AuthProbeStep& s) {
  base::Json j = base::Json::object();
  j["name"] = s.Name;
  j["ok"] = s.OK;
  if (!s.Err.empty()) j["err"] = s.Err;
  return j;
}

std::string StringField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// A missing or mistyped field reads as false, so a step without a proper "ok" counts as failed.
bool BoolField(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A blank answer means that no home is known; RuntimeAuthPreflight then leaves the probe out.
std::string HomeOf(const PreflightHost& host) {
  if (!TrimSpace(host.home).empty()) return host.home;
  auto h = platform::HomeDir();
  return h.ok() ? *h : std::string();
}

EnvLookup LookupOf(const PreflightHost& host) {
  if (host.lookup) return host.lookup;
  return [](const std::string& n) { return vocab::ProcessGetenv(n); };
}

runtimes::HealthTest HealthOf(const PreflightHost& host, const std::string& kind) {
  return host.healthTest ? host.healthTest(kind) : runtimes::BuiltinAuthProbe(kind).Health;
}

// Without a command, or without a non-empty failure text to look for, a run could not report a
// lost login, so it is not worth starting.
bool HasHealthTest(const runtimes::HealthTest& t) {
  if (t.Cmd.empty()) return false;
  return std::any_of(t.AuthFail.begin(), t.AuthFail.end(), [](const std::string& n) { return !n.empty(); });
}

// (path, step) -> error text of every failed step.
std::map<std::pair<std::string, std::string>, std::string> Failures(const AuthProbeReport& r) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& p : r.Paths) {
    for (const auto& s : p.Steps) {
      // Path and step together form the key, which lets two reports be compared whatever their
      // order. If a pair occurs twice, emplace keeps the first error.
      if (!s.OK) out.emplace(std::make_pair(p.Path, s.Name), s.Err);
    }
  }
  return out;
}

}  // namespace

base::Json AuthProbeReportJson(const AuthProbeReport& r) {
  base::Json j = base::Json::object();
  j["kind"] = r.Kind;
  j["goos"] = r.GOOS;
  j["home"] = r.Home;
  if (r.Paths.empty()) {
    // An empty list is written as null and not as []; ParseAuthProbeReport reads null, [] and a
    // missing key alike.
    j["paths"] = nullptr;
  } else {
    base::Json paths = base::Json::array();
    for (const auto& p : r.Paths) {
      base::Json e = base::Json::object();
      e["path"] = p.Path;
      e["dir"] = p.Dir;
      e["exists"] = p.Exists;
      e["atomic_write"] = p.AtomicWrite;
      if (p.Steps.empty()) {
        e["steps"] = nullptr;
      } else {
        base::Json steps = base::Json::array();
        for (const auto& s : p.Steps) steps.push_back(StepJson(s));
        e["steps"] = std::move(steps);
      }
      paths.push_back(std::move(e));
    }
    j["paths"] = std::move(paths);
  }
  if (!r.Err.empty()) j["err"] = r.Err;
  return j;
}

// Strict about shape, lenient about fields: a list or entry of the wrong type is an error, while a
// missing or mistyped text field becomes "".
base::Result<AuthProbeReport> ParseAuthProbeReport(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return base::Error::New("不是 JSON 对象", "json");
  AuthProbeReport r;
  r.Kind = StringField(*j, "kind");
  r.GOOS = StringField(*j, "goos");
  r.Home = StringField(*j, "home");
  r.Err = StringField(*j, "err");
  auto paths = j->find("paths");
  if (paths != j->end() && !paths->is_null()) {
    if (!paths->is_array()) return base::Error::New("paths 不是数组", "json");
    for (const auto& e : *paths) {
      if (!e.is_object()) return base::Error::New("paths 里有不是对象的项", "json");
      AuthProbePath p;
      p.Path = StringField(e, "path");
      p.Dir = StringField(e, "dir");
      p.Exists = BoolField(e, "exists");
      p.AtomicWrite = BoolField(e, "atomic_write");
      auto steps = e.find("steps");
      if (steps != e.end() && !steps->is_null()) {
        if (!steps->is_array()) return base::Error::New("steps 不是数组", "json");
        for (const auto& s : *steps) {
          if (!s.is_object()) return base::Error::New("steps 里有不是对象的项", "json");
          p.Steps.push_back({StringField(s, "name"), BoolField(s, "ok"), StringField(s, "err")});
        }
      }
      r.Paths.push_back(std::move(p));
    }
  }
  return r;
}

std::vector<RuntimeAuthPath> AuthSpecsFromPaths(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& rwPaths) {
  std::vector<RuntimeAuthPath> out;
  auto add = [&](const std::string& p, bool rw) {
    // The command words carry no file type, so it is looked up here. ProbeAuthSpecs does not read
    // this flag and checks the path itself.
    const bool dir = platform::IsFolder(p);
    out.push_back({p, rw, dir, "父进程指定"});
  };
  for (const auto& p : paths) add(p, false);
  for (const auto& p : rwPaths) add(p, true);
  return out;
}

// Gives one entry per spec, in the same order. A failed step does not stop the later ones, so a
// report shows each step that is refused and not just the first.
AuthProbeReport ProbeAuthSpecs(std::string_view kind, const std::string& home,
                               const std::vector<RuntimeAuthPath>& specs) {
  AuthProbeReport r;
  r.Kind = std::string(kind);
  r.GOOS = std::string(platform::HostOsWord());
  r.Home = home;
  // Two tasks may probe one shared login folder at once; the probe files
  // carry only the process id, so probes of this process take turns.
  static std::mutex turn;
  std::lock_guard<std::mutex> hold(turn);
  // The process id keeps the names apart from those of the child, which probes the same folders.
  const std::string base = ".marrowbay-authprobe-" + std::to_string(platform::CurrentPid());
  std::set<std::string> dirs;
  for (const auto& spec : specs) {
    AuthProbePath e;
    e.Path = spec.Path;
    e.AtomicWrite = spec.AtomicWrite;
    auto st = platform::StatPath(spec.Path);
    if (!st.ok()) {
      const base::Error& err = st.error();
      // A path that is not there is no failure: the entry gets no steps, and so adds nothing to
      // compare.
      if (err.Is("not_found") || err.Is("not_dir")) {
        r.Paths.push_back(std::move(e));
        continue;
      }
      // With other errors, such as a refused lookup, the path is taken to exist and the error is
      // recorded as a failed read.
      e.Exists = true;
      e.Dir = ParentOf(spec.Path);
      e.Steps.push_back(Step("read", err));
      r.Paths.push_back(std::move(e));
      continue;
    }
    e.Exists = true;
    const bool isDir = st->kind == platform::EntryKind::kDir;
    // The trial files go where a temporary sibling would: inside a login folder, or beside a login
    // file. For /h/.codex/auth.json that is /h/.codex.
    e.Dir = isDir ? spec.Path : ParentOf(spec.Path);
    e.Steps.push_back(Step("read", ReadStep(spec.Path, isDir)));
    if (spec.AtomicWrite) {
      if (!isDir) e.Steps.push_back(Step("write_open", WriteOpenStep(spec.Path)));
      const std::string target = e.Dir + "/" + base;
      const std::string tmp = target + ".tmp";
      const std::string lock = target + ".lock";
      dirs.insert(e.Dir);
      e.Steps.push_back(Step("make_reg", MakeRegStep(tmp)));
      // The rename lands on the probe's own name, not on the login file. After a failed make_reg
      // there is as a rule nothing to rename, so one cause can show up as two failed steps.
      base::Error rn = platform::Replace(tmp, target);
      e.Steps.push_back({"rename", !rn, rn ? rn.message() : std::string()});
      e.Steps.push_back(Step("make_dir", MakeDirStep(lock)));
      (void)platform::RemoveFile(target);
    }
    r.Paths.push_back(std::move(e));
  }
  // Clears what a failed step left behind, such as the temporary file after a refused rename.
  // Errors are ignored because these names are normally gone already, and the set visits a shared
  // folder once.
  for (const auto& d : dirs) {
    const std::string target = d + "/" + base;
    (void)platform::RemoveFile(target + ".tmp");
    (void)platform::RemoveFile(target);
    (void)platform::RemoveEmptyDir(target + ".lock");
  }
  return r;
}

// The child's side of RunAuthProbeInsideBoundary, so the words accepted here and the ones built
// there must change together.
base::Error RunAuthProbe(const std::vector<std::string>& words, std::ostream& out) {
  std::string kind;
  std::vector<std::string> paths, rw;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // An option that comes last has no value and falls through to the error for unknown words.
    const bool hasValue = i + 1 < words.size();
    if (w == "--json") continue;
    if (w == "--kind" && hasValue) {
      kind = words[++i];
    } else if (w == "--path" && hasValue) {
      paths.push_back(words[++i]);
    } else if (w == "--path-rw" && hasValue) {
      rw.push_back(words[++i]);
    } else {
      return base::Error::New("认不出的参数 " + base::Quote(w) +
                              "（用法：auth-probe --kind <runtime> [--path <只读路径>…] [--path-rw <要原子重写的路径>…] "
                              "[--json]）");
    }
  }
  AuthProbeReport r;
  auto home = platform::HomeDir();
  // A missing home is reported inside the JSON and not as a returned error, so that the parent
  // still gets a line it can parse.
  if (!home.ok() || TrimSpace(*home).empty()) {
    r.Kind = kind;
    r.GOOS = std::string(platform::HostOsWord());
    r.Err = "拿不到家目录";
  } else if (!paths.empty() || !rw.empty()) {
    r = ProbeAuthSpecs(kind, *home, AuthSpecsFromPaths(paths, rw));
  } else {
    // The kind's own table is used only when the caller named no path at all.
    r = ProbeAuthSpecs(kind, *home, RuntimeOwnAuthPathSpecs(kind, *home));
  }
  out << base::WriteJsonLine(AuthProbeReportJson(r));
  out.flush();
  return {};
}

std::string LastJsonLine(std::string_view text) {
  std::string last;
  for (auto line : vocab::text::Split(text, '\n')) {
    std::string_view t = TrimSpace(line);
    // Takes any line that opens with a brace and does not parse it. Other output around the report
    // is passed over, and with several such lines the last one wins.
    if (t.starts_with("{")) last = std::string(t);
  }
  return last;
}

// Tiers that are switched off are left out and the rest sorted, so equal grants give equal keys.
// For "codex" in /w with web and sysops on, the key is "codex|/w|sysops,web".
std::string AuthPreflightKey(std::string_view kind, const SandboxPlan& plan) {
  std::vector<std::string> tiers;
  for (const auto& [tier, on] : plan.Granted) {
    if (on) tiers.push_back(tier);
  }
  std::sort(tiers.begin(), tiers.end());
  std::string key(kind);
  key += '|';
  key += plan.Workspace;
  key += '|';
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    if (i) key += ',';
    key += tiers[i];
  }
  return key;
}

// Runs one program until it ends, `limit` passes or `ctx` is cancelled. Output is kept beside an
// error, because callers can still use what a failing program printed.
ProbeOutput RunProbeProcess(const platform::CancelToken& ctx, platform::ProcessSpec spec,
                            runtimes::SandboxStarter* starter, std::chrono::milliseconds limit) {
  ProbeOutput r;
  // With no input to read, a program that asks a question cannot hang on the answer.
  spec.in = platform::Stdio::Null();
  spec.out = platform::Stdio::Pipe();
  spec.err = platform::Stdio::Pipe();
  spec.hide_window = true;
  // The time limit cancels this token, so the caller's `ctx` is left alone.
  platform::CancelToken run = ctx.Child();
  auto started = starter ? starter->Start(run, spec) : platform::StartProcess(spec);
  if (!started.ok()) {
    r.error = started.error();
    return r;
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);
  platform::Process* raw = proc.get();
  // The whole tree is killed, since a surviving grandchild could hold the pipes open and keep the
  // reads below from ending. The raw pointer stays good because the callback is removed before
  // `proc` goes.
  const int stopId = run.OnCancel([raw] { raw->KillTree(std::chrono::milliseconds(0)); });
  platform::CancelToken done;
  std::thread limiter([&] {
    // WaitFor gives false when the time ran out before `done` was cancelled, that is, while the
    // program was still running.
    if (!done.WaitFor(limit)) run.Cancel("deadline");
  });
  auto outPipe = proc->TakeStdout();
  auto errPipe = proc->TakeStderr();
  // Both pipes have to be drained at the same time. If one were read to its end first, a child
  // blocked on the other, full one would never finish.
  std::thread errReader([&] {
    if (!errPipe) return;
    auto e = platform::ReadAll(*errPipe);
    if (e.ok()) r.err = std::move(*e);
  });
  if (outPipe) {
    auto o = platform::ReadAll(*outPipe);
    if (o.ok()) r.out = std::move(*o);
  }
  errReader.join();
  auto st = proc->Wait();
  // Comes after Wait, so the limit also covers a child that has closed its pipes but not exited.
  // It also wakes the limiter, which would otherwise hold up the join for the rest of the limit.
  done.Cancel();
  limiter.join();
  run.RemoveCallback(stopId);
  // Checked before the exit status, because a killed program also ends badly and its status would
  // hide the real reason.
  if (run.Cancelled()) {
    r.error = base::Error::New("探针被停下：" + run.Reason(), "canceled");
  } else if (!st.ok()) {
    r.error = st.error();
  } else if (!st->ok()) {
    r.error = base::Error::New(st->ToString(), "exit");
  }
  return r;
}

// An error here means that nothing was learnt about the inside. Login steps that fail inside are
// no error; they come back in the report.
base::Result<AuthProbeReport> RunAuthProbeInsideBoundary(const platform::CancelToken& ctx, const std::string& kind,
                                                         const SandboxPlan& plan,
                                                         const std::vector<std::string>& childEnv,
                                                         const std::vector<RuntimeAuthPath>& specs,
                                                         const PreflightHost& host) {
  std::string program(TrimSpace(LookupOf(host)("MARROWBAY_EXEC_GUARD_BIN")));
  // The program named by the host wins over the environment variable, and this process's own
  // executable is the last resort.
  if (!host.probeProgram.empty()) program = host.probeProgram;
  if (program.empty()) {
    auto self = platform::ExecutablePath();
    if (!self.ok()) return base::Error::New("找不到 vantrel 自己在哪：" + self.error().message());
    program = *self;
  }
  runtimes::PreparedCommand cmd;
  cmd.program = program;
  // These words are read by RunAuthProbe in the child. Naming each path makes both sides probe the
  // same ones.
  cmd.args = {"auth-probe", "--kind", kind, "--json"};
  for (const auto& s : specs) {
    cmd.args.push_back(s.AtomicWrite ? "--path-rw" : "--path");
    cmd.args.push_back(s.Path);
  }
  cmd.env = runtimes::RuntimeProcEnv(childEnv);
  if (!host.wrap) return base::Error::New("wrapWithSandbox 回了 nil");
  runtimes::SandboxWrap w = host.wrap(cmd, &plan);
  if (w.cmd.program.empty()) return base::Error::New("wrapWithSandbox 回了 nil");
  // With the boundary off, the child would see what this process sees, and its report would say
  // nothing about the boundary.
  if (auto [note, off] = BoundaryOffProbeNote(w.description, w.starter != nullptr); off) {
    return base::Error::New(note);
  }
  platform::ProcessSpec ps;
  ps.program = w.cmd.program;
  ps.args = w.cmd.args;
  ps.env = w.cmd.env;
  ps.dir = w.cmd.dir;
  ProbeOutput o = RunProbeProcess(ctx, ps, w.starter.get(), host.limit);
  // An error with no output at all is put down to the boundary's start. If there is output, the
  // report in it is used even when the program ended badly.
  if (w.starter && o.error && o.out.empty()) return base::Error::New("边界没套上，探针跳过：" + o.error.message());
  const std::string line = LastJsonLine(o.out);
  if (line.empty()) return base::Error::New("探针没有输出 JSON（" + (o.error ? o.error.message() : std::string()) + "）");
  auto report = ParseAuthProbeReport(line);
  if (!report.ok()) return base::Error::New("探针输出解析不了：" + report.error().message());
  if (!report->Err.empty()) return base::Error::New("探针自己报错：" + report->Err);
  return report;
}

namespace {

// 0 nothing matched, 1 healthy, 2 login failure; with the needle.
std::pair<int, std::string> RunAuthHealthOnce(const platform::CancelToken& ctx, const std::string& bin,
                                              const std::vector<std::string>& env, const SandboxPlan* plan,
                                              const runtimes::HealthTest& t, const PreflightHost& host) {
  runtimes::PreparedCommand cmd;
  cmd.program = bin;
  cmd.args = t.Cmd;
  cmd.env = runtimes::RuntimeProcEnv(env);
  std::shared_ptr<runtimes::SandboxStarter> starter;
  // The Runtime's program reads settings the Runtime could have written:
  // it runs in the read-only form of the run's boundary (of the probes'
  // own without a plan).
  if (plan || host.probeWrap) {
    // Without any way to wrap, the program is not run at all, and the result counts as undecided.
    if (!host.probeWrap && !host.wrap) return {0, ""};
    // The plain wrap is reached only with a plan, since without one the outer condition needs
    // probeWrap.
    runtimes::SandboxWrap w = host.probeWrap ? host.probeWrap(cmd, plan) : host.wrap(cmd, plan);
    if (w.cmd.program.empty()) return {0, ""};
    cmd = std::move(w.cmd);
    starter = std::move(w.starter);
  }
  platform::ProcessSpec ps;
  ps.program = cmd.program;
  ps.args = cmd.args;
  ps.env = cmd.env;
  ps.dir = cmd.dir;
  ProbeOutput o = RunProbeProcess(ctx, ps, starter.get(), host.limit);
  const std::string all = o.out + o.err;
  // Failure texts are tried first because a success text can be part of one: "logged in" also
  // occurs in "not logged in". Both streams are searched, and the exit code plays no part.
  for (const auto& n : t.AuthFail) {
    if (!n.empty() && all.find(n) != std::string::npos) return {2, n};
  }
  for (const auto& n : t.OK) {
    if (!n.empty() && all.find(n) != std::string::npos) return {1, n};
  }
  return {0, ""};
}

}  // namespace

// Compares up to three runs: with this process's environment, with the child's, and with the
// child's under the plan. The first added layer that turns a healthy answer into a login failure
// is named as "env" or "boundary"; an empty pair blames nobody.
std::pair<std::string, std::string> RuntimeAuthHealthAttribution(const platform::CancelToken& ctx,
                                                                 const std::string& kind, const std::string& bin,
                                                                 const SandboxPlan* plan,
                                                                 const std::vector<std::string>& childEnv,
                                                                 const PreflightHost& host) {
  if (TrimSpace(bin).empty()) return {};
  const runtimes::HealthTest t = HealthOf(host, kind);
  if (!HasHealthTest(t)) return {};
  std::string label(base::BaseName(bin));
  for (const auto& a : t.Cmd) {
    label += ' ';
    label += a;
  }
  // Unless the login is clearly healthy without our layers, a later failure proves nothing about
  // them.
  if (RunAuthHealthOnce(ctx, bin, platform::Environ(), nullptr, t, host).first != 1) return {};
  // Only a clear login failure counts here; an undecided answer moves on to the next layer.
  if (auto [v, needle] = RunAuthHealthOnce(ctx, bin, childEnv, nullptr, t, host); v == 2) {
    return {"env", "`" + label + "`：**我们注入的环境变量**把它弄成没登录了（命中 " + runtimes::QuoteNeedle(needle) +
                       "）——不套边界也一样。看 runtime_auth_home 的搬家表"};
  }
  if (!plan) return {};
  if (auto [v, needle] = RunAuthHealthOnce(ctx, bin, childEnv, plan, t, host); v == 2) {
    return {"boundary", "`" + label + "`：**边界**把它弄成没登录了（命中 " + runtimes::QuoteNeedle(needle) +
                            "）——同样的环境不套边界是好的"};
  }
  return {};
}

AuthPreflightCache::AuthPreflightCache(Clock now) : now_(std::move(now)) {
  // The default is the steady clock, so setting the system time neither expires nor prolongs an
  // entry.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// True means a fresh entry was found, and an empty `err` then stands for an earlier pass. An entry
// exactly ten minutes old is already stale; it stays in the map until Store overwrites it.
bool AuthPreflightCache::Lookup(const std::string& key, base::Error* err) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now_() - it->second.at >= kPreflightTtl) return false;
  *err = it->second.err;
  return true;
}

void AuthPreflightCache::Store(const std::string& key, base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  // The age counts from the end of the probe, not from its start.
  entries_[key] = Entry{std::move(err), now_()};
}

AuthPreflightCache& ProcessAuthPreflightCache() {
  // One cache for the process, made on first use; C++ makes that first use thread-safe.
  static AuthPreflightCache cache;
  return cache;
}

// Returns a note and an error. An error means that the run must not start; a note by itself lets
// it go on, and an empty pair means nothing to report.
std::pair<std::string, base::Error> RuntimeAuthPreflight(const platform::CancelToken& ctx, std::string_view rawKind,
                                                         const SandboxPlan* plan,
                                                         const std::vector<std::string>& childEnv,
                                                         const std::string& bin, const PreflightHost& host,
                                                         AuthPreflightCache& cache) {
  const std::string kind = vocab::text::AsciiLower(TrimSpace(rawKind));
  if (!plan || kind.empty()) return {};
  const EnvLookup lookup = LookupOf(host);
  if (!OsBoundaryEnabledFor(host.os, childEnv, lookup).first) {
    return {"OS 边界已关闭，探针不适用（OS boundary: disabled）", {}};
  }
  const BoundaryAvailability a = host.availability ? host.availability() : HostBoundaryAvailability();
  const std::string home = HomeOf(host);
  // Without a usable boundary or a home there is nothing to compare, so the run goes on without a
  // note.
  if (!a.available || TrimSpace(home).empty()) return {};
  const std::vector<RuntimeAuthPath> specs = RuntimeOwnAuthPathSpecs(kind, home, host.os);
  if (specs.empty() && !HasHealthTest(HealthOf(host, kind))) return {};
  // The program is added because the health command runs it, and another one may answer
  // differently.
  const std::string key = AuthPreflightKey(kind, *plan) + "|" + bin;
  base::Error cached;
  // A hit returns the stored error without the note, so a note is given once and not at each
  // start.
  if (cache.Lookup(key, &cached)) return {"", cached};

  std::string note;
  base::Error err;
  // The baseline: what fails here is a matter of the machine and is not held against the boundary.
  const AuthProbeReport outside = ProbeAuthSpecs(kind, home, specs);
  const auto outFails = Failures(outside);
  auto inside = RunAuthProbeInsideBoundary(ctx, kind, *plan, childEnv, specs, host);
  if (!inside.ok()) {
    // `err` stays empty, so a probe that cannot run does not block the Runtime.
    note = "鉴权探针没跑成，这一趟没验到边界内的登录态：" + inside.error().message();
  } else {
    std::vector<std::string> lines;
    for (const auto& [at, text] : Failures(*inside)) {
      // Only path and step are compared, not the error text. A read refused on both sides gives no
      // line; a make_dir refused only inside gives one.
      if (!outFails.count(at)) lines.push_back("    " + at.first + " · " + at.second + " 失败：" + text);
    }
    std::sort(lines.begin(), lines.end());
    auto [place, line] = RuntimeAuthHealthAttribution(ctx, kind, bin, plan, childEnv, host);
    // Added after the sort, so the health finding stays below the file steps.
    if (!place.empty()) lines.push_back("    " + line);
    if (!lines.empty()) {
      std::string msg = "🧱 MarrowBay 弄坏了 " + kind + " 自己的登录态 —— 这一趟不跑。**不是你的账号问题**。\n";
      msg += "  我们什么都不做时这几步都过，加上我们这一层之后没过：\n";
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) msg += '\n';
        msg += lines[i];
      }
      msg += "\n";
      msg += "  为什么这很重要：令牌刷新走的是原子写（建临时兄弟文件 → rename）。落不了盘时，\n";
      msg += "  服务端那边旧的 refresh token 已经作废，下一趟就会以 `401 … token has been revoked`\n";
      msg += "  的形式出现 —— 而那句话指向一个完全没坏的地方。所以这里当场停，不往下烧。\n";
      msg += "  下一步：这是 MarrowBay 的边界缺陷，把上面这几行发回来即可（不用重新登录）。";
      err = base::Error::New(msg, "auth_boundary_blocked");
    } else if (!outFails.empty()) {
      std::vector<std::string> items;
      for (const auto& [at, text] : outFails) items.push_back(at.first + "·" + at.second);
      std::sort(items.begin(), items.end());
      note = "边界外本来就不过（这台机器的问题，不是边界）：";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) note += ' ';
        note += items[i];
      }
    }
  }
  // Stored for a probe that could not run too, where the empty error counts as a pass until the
  // entry expires.
  cache.Store(key, err);
  return {note, err};
}

}  // namespace enforce
