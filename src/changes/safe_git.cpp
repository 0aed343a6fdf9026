/*
 * Starts git as a child process with a fixed set of options and a filtered environment, and
 * gathers its standard output under a size cap, a deadline and a cancel token. A diff or status
 * whose request brings no filter list first causes a second run, `git config`, whose records
 * become overrides that empty each filter driver found. That lookup goes through the same runner
 * and the same context, so its time comes off the caller's deadline. The calls share no state but
 * an atomic count of runs.
 */
#include "changes/safe_git.h"

#include <cctype>
#include <algorithm>
#include <atomic>
#include <set>

#include "platform/os.h"
#include "platform/process.h"

namespace changes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kKeptGitVars[] = {"GIT_CONFIG_GLOBAL", "GIT_CEILING_DIRECTORIES",
                                             "GIT_DISCOVERY_ACROSS_FILESYSTEM"};

// Matches whole arguments at any position, so "--no-index=x" would not count as "--no-index".
bool Has(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string NullDevice() { return platform::HostOs() == platform::Os::kWindows ? "NUL" : "/dev/null"; }

// Commands whose reading of work-tree files goes through git's content
// conversion, and so through the repository's filter drivers.
bool ReadsThroughFilters(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (args[0] == "diff") return !Has(args, "--no-index");
  return args[0] == "status";
}

}  // namespace

Ctx WithTimeout(const Ctx& parent, Duration d) {
  Ctx c = parent;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  // The deadline can only move earlier: with 5 s left on the parent, d = 2 s gives 2 s, while d =
  // 10 s keeps the 5 s.
  if (!c.deadline || until < *c.deadline) c.deadline = until;
  return c;
}

bool Expired(const Ctx& ctx) {
  return ctx.cancel.Cancelled() || (ctx.deadline && Clock::now() >= *ctx.deadline);
}

// The order matters: git's global options, the subcommand, our options for it, then the caller's
// arguments. Ours must precede the caller's, because after a "--" git would read them as paths.
// {"diff", "--", "a"} ends as diff --no-ext-diff --no-textconv --no-color
// --ignore-submodules=dirty -- a.
std::vector<std::string> SafeGitArgs(const std::vector<std::string>& args) {
  // Settings given with -c take precedence over those in the repository's own configuration.
  std::vector<std::string> out = {"--no-pager",
                                  "--no-optional-locks",
                                  "-c", "core.fsmonitor=false",
                                  "-c", "core.hooksPath=" + NullDevice(),
                                  "-c", "core.quotePath=false",
                                  "-c", "diff.external=",
                                  "-c", "protocol.allow=never",
                                  "-c", "log.showSignature=false"};
  if (args.empty()) return out;
  const std::string& sub = args[0];
  out.push_back(sub);
  if (sub == "diff" || sub == "log" || sub == "show") {
    out.push_back("--no-ext-diff");
    out.push_back("--no-textconv");
    out.push_back("--no-color");
    if (!Has(args, "--no-index")) out.push_back("--ignore-submodules=dirty");
  } else if (sub == "status") {
    out.push_back("--ignore-submodules=dirty");
  } else if (sub == "hash-object") {
    // Hashes the bytes as they are, without the conversion that attributes would ask for.
    out.push_back("--no-filters");
  }
  // begin() + 1 is valid because empty args returned earlier.
  out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

std::vector<std::string> SafeGitEnv(const GitSetup& setup) {
  std::vector<std::string> base = setup.env ? *setup.env : platform::Environ();
  std::vector<std::string> out;
  out.reserve(base.size() + 6);
  for (auto& e : base) {
    if (e.rfind("GIT_", 0) == 0) {
      // The name without its value, so the kept list is compared by exact name; an entry with no
      // '=' is compared whole.
      std::string_view name = std::string_view(e).substr(0, e.find('='));
      if (std::find(std::begin(kKeptGitVars), std::end(kKeptGitVars), name) == std::end(kKeptGitVars)) continue;
    }
    out.push_back(e);
  }
  // None of these names is in the kept list, so an inherited entry of the same name is already
  // gone and each occurs once.
  for (const char* e : {"GIT_CONFIG_NOSYSTEM=1", "GIT_ATTR_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0",
                        "GIT_OPTIONAL_LOCKS=0", "GIT_NO_REPLACE_OBJECTS=1"}) {
    out.emplace_back(e);
  }
  return out;
}

namespace {
std::atomic<uint64_t> g_runs{0};
}  // namespace

uint64_t GitRuns() { return g_runs.load(); }

bool GitUnavailable(const base::Error& err) { return err.Is("git_unavailable"); }

std::vector<std::string> NeutralFilterConfig(const Ctx& ctx, const GitSetup& setup, const std::string& dir,
                                             const std::vector<std::string>& env) {
  return ReadConfigFacts(ctx, setup, dir, env).filter_off;
}

ConfigFacts ReadConfigFacts(const Ctx& ctx, const GitSetup& setup, const std::string& dir,
                            const std::vector<std::string>& env) {
  GitRequest req;
  req.dir = dir;
  req.env = env;
  req.args = {"config", "-z", "--get-regexp",
              "^filter\\.|^core\\.(ignorecase|precomposeunicode|sparsecheckout|checkstat|trustctime)$"};
  // Present but empty, which RunGit takes as an answer: this run asks for no lookup of its own.
  req.filter_off = std::vector<std::string>{};
  req.max_output = 1u << 20;
  GitResult r = RunGit(ctx, setup, req);
  ConfigFacts out;
  // Git ends with status 1 when no key matches.
  out.plain_stat = (r.ok() || (r.err.Is("git_exit") && r.out.empty())) && !r.truncated;
  auto lower = [](std::string_view v) {
    std::string s(v);
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // A driver with both clean and smudge set yields two records but one name.
  std::set<std::string> names;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    // With -z a record is the key, a newline, the value and a NUL. The newline is missing when the
    // key was written without a value.
    std::string_view rec = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t nl = rec.find('\n');
    std::string_view key = rec.substr(0, nl);
    if (key.rfind("core.", 0) == 0) {
      // A key without a value is true. Any value but the default one, in
      // any of the places git reads, is taken as set.
      const std::string value = nl == std::string_view::npos ? "true" : lower(rec.substr(nl + 1));
      const bool isFalse = value == "false" || value == "no" || value == "off" || value == "0";
      const bool isTrue = value == "true" || value == "yes" || value == "on" || value == "1" || value.empty();
      if (key == "core.checkstat") {
        if (value != "default") out.plain_stat = false;
      } else if (key == "core.trustctime") {
        if (!isTrue) out.plain_stat = false;
      } else if (!isFalse) {
        out.plain_stat = false;
      }
      continue;
    }
    // A driver's name may itself hold dots, so it is what lies between the first and the last one:
    // "filter.a.b.clean" has them at 6 and 10, which gives "a.b". A key with a single dot names no
    // driver and is passed over.
    std::size_t first = key.find('.'), last = key.rfind('.');
    if (first == std::string_view::npos || last <= first) continue;
    names.insert(std::string(key.substr(first + 1, last - first - 1)));
  }
  for (const auto& n : names) {
    for (const char* var : {".clean=", ".smudge=", ".process="}) out.filter_off.push_back("filter." + n + var);
    out.filter_off.push_back("filter." + n + ".required=false");
  }
  return out;
}

GitResult RunGit(const Ctx& ctx, const GitSetup& setup, const GitRequest& req) {
  GitResult res;
  if (Expired(ctx)) {
    res.err = ctx.cancel.Cancelled() ? base::Error::New("git: canceled", "canceled")
                                     : base::Error::New("git: deadline exceeded", "deadline");
    return res;
  }
  std::vector<std::string> env = SafeGitEnv(setup);
  // These entries do not go through SafeGitEnv's filter, so a GIT_* name given by the request
  // stays in.
  env.insert(env.end(), req.env.begin(), req.env.end());
  std::vector<std::string> filter_off;
  if (req.filter_off) {
    filter_off = *req.filter_off;
  } else if (ReadsThroughFilters(req.args)) {
    filter_off = NeutralFilterConfig(ctx, setup, req.dir, req.env);
  }
  if (!filter_off.empty()) {
    env.push_back("GIT_CONFIG_COUNT=" + std::to_string(filter_off.size()));
    for (std::size_t i = 0; i < filter_off.size(); ++i) {
      // The values made by ReadConfigFacts hold no '=', but a driver's name may, so the last one
      // divides the pair: "filter.a=b.clean=" gives the key "filter.a=b.clean" and an empty value.
      std::size_t eq = filter_off[i].rfind('=');
      env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + filter_off[i].substr(0, eq));
      env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" +
                    (eq == std::string::npos ? std::string() : filter_off[i].substr(eq + 1)));
    }
  }

  platform::ProcessSpec spec;
  spec.program = setup.program;
  spec.args = SafeGitArgs(req.args);
  spec.env = platform::DedupEnv(env);
  spec.dir = req.dir;
  spec.in = req.stdin_path.empty() ? platform::Stdio::Null() : platform::Stdio::File(req.stdin_path);
  spec.out = platform::Stdio::Pipe();
  // Standard output is the only pipe, so one loop can drain the child without blocking it on
  // another stream. An error therefore carries the exit status, not git's own message.
  spec.err = platform::Stdio::Null();
  spec.hide_window = true;
  // Counted before the start, so a failed start counts too, and a status that needs the filter
  // lookup adds two.
  g_runs++;
  auto started = platform::StartProcess(spec);
  std::string what = "git " + (req.args.empty() ? std::string() : req.args[0]);
  if (!started.ok()) {
    const base::Error& e = started.error();
    // A missing working folder can also come back as "not_found"; the message's prefix keeps it
    // from being reported as a missing git.
    bool missing_dir = e.message().rfind("chdir ", 0) == 0;
    bool unavailable = !missing_dir && (e.Is("not_found") || e.Is("permission"));
    res.err = base::Error::New(what + ": " + e.message(), unavailable ? "git_unavailable" : "git_start");
    return res;
  }
  auto proc = std::move(started).value();
  auto out = proc->TakeStdout();
  bool stopped = false;
  char buf[65536];
  for (;;) {
    if (Expired(ctx)) {
      stopped = true;
      break;
    }
    int wait_ms = 50;
    if (ctx.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - Clock::now()).count();
      // Waits at most 50 ms so that a cancel is noticed soon, and at least 1 ms. The + 1 makes up
      // for the cast rounding down: 30.6 ms left counts as 30 and waits 31.
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 1, 50));
    }
    base::Result<bool> readable = platform::WaitReadable(*out, std::chrono::milliseconds(wait_ms));
    if (readable.ok() && !*readable) continue;
    auto n = out->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    // Once the cap is reached, room is 0 and reading goes on with the bytes dropped; otherwise git
    // would block on a full pipe and never exit. Output of exactly max_output bytes is not marked
    // truncated.
    std::size_t room = req.max_output > res.out.size() ? req.max_output - res.out.size() : 0;
    if (*n > room) res.truncated = true;
    res.out.append(buf, std::min(room, *n));
  }
  std::optional<platform::ExitStatus> status;
  // The end of the output is not yet the end of the process: git may close its standard output and
  // still run, so the deadline holds here too.
  if (!stopped) {
    for (;;) {
      auto w = proc->WaitFor(std::chrono::milliseconds(50));
      if (!w.ok()) break;
      if (*w) {
        status = **w;
        break;
      }
      if (Expired(ctx)) break;
    }
  }
  if (!status) {
    // The whole tree goes, since git may have started children of its own. Output read so far
    // stays in the result.
    proc->KillTree(std::chrono::milliseconds(200));
    (void)proc->Wait();
    res.err = ctx.cancel.Cancelled() ? base::Error::New(what + ": canceled", "canceled")
                                     : base::Error::New(what + ": deadline exceeded", "deadline");
    return res;
  }
  // A non-zero status is not always a failure to the caller: `diff --no-index` ends with 1 when
  // the files differ, and its diff is still in out.
  if (!status->ok()) res.err = base::Error::New(what + ": " + status->ToString(), "git_exit");
  return res;
}

}  // namespace changes
