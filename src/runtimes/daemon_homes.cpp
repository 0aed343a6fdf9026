/*
 * Keeps build-tool daemons of different tier sets apart by giving each set its own tool home.
 * ApplyToolDaemonEnv swaps the caller's home variables for those from BuildToolDaemonEnv, which
 * creates the homes under build/<fingerprint> in the config root and seeds them from the user's
 * existing home. Seeding is best effort: a failed copy leaves the home in use without that seed.
 * DetectForeignDaemons derives the same bucket path to tell daemons that belong to the tier set
 * from others running in the workspace.
 */
#include "runtimes/daemon_homes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/atomic_file.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "runtimes/winargs.h"
#include "vocab/config_roots.h"

namespace runtimes {

namespace fs = std::filesystem;

// DetectForeignDaemons takes the first row as the Gradle one, so that row must stay in front.
const std::vector<ToolDaemonHome>& ToolDaemonHomes() {
  static const std::vector<ToolDaemonHome> rows = {
      {"GRADLE_USER_HOME", "gradle", ".gradle",
       "Gradle keeps its daemon registry under <home>/daemon, so a home per tier set keeps daemons apart; the "
       "Kotlin compile daemon registers at a fixed global place and is not separated."},
  };
  return rows;
}

// Only downloads are seeded. The daemon folder, where Gradle keeps its registry, is not among
// them, so a new home does not learn of daemons from the old one.
const std::vector<std::string>& ToolBucketSeeds() {
  static const std::vector<std::string> seeds = {"wrapper/dists", "caches/modules-2"};
  return seeds;
}

DaemonHomeContext HostDaemonHomeContext() {
  DaemonHomeContext c;
  c.configRoot = vocab::MarrowBayConfigRoot();
  auto home = platform::HomeDir();
  // On failure home stays empty, and SeedSourceFor then has no default to fall back on.
  if (home.ok()) c.home = *home;
  return c;
}

namespace {

bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

std::string Join(const std::string& a, const std::string& b) { return (fs::path(a) / fs::path(b)).string(); }

// "/"-written relative path in the platform's form.
std::string Native(const std::string& rel) {
  std::string out = rel;
  const char sep = platform::PathSeparator(platform::HostOs());
  for (char& ch : out) {
    if (ch == '/') ch = sep;
  }
  return out;
}

bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Looks at the link itself, so a dangling symlink counts as existing and is not replaced by a
// seed.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void RemoveAll(const std::string& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::string EnvName(const std::string& entry) {
  auto eq = entry.find('=');
  // An entry that starts with "=", as Windows uses for per-drive folders, has no name here;
  // ApplyToolDaemonEnv passes such entries through.
  if (eq == std::string::npos || eq == 0) return {};
  return entry.substr(0, eq);
}

}  // namespace

std::optional<std::string> BuildDaemonRootDir(const DaemonHomeContext& c) {
  if (Blank(c.configRoot)) return std::nullopt;
  return Join(c.configRoot, "build");
}

std::optional<std::string> BuildDaemonBucketDir(const vocab::GrantedTiers& tiers, const DaemonHomeContext& c) {
  auto root = BuildDaemonRootDir(c);
  if (!root) return std::nullopt;
  return Join(*root, vocab::PermFingerprint(tiers));
}

// Compares text only: the disk is not read and symlinks are not resolved. Against root /a/b,
// /a/b/c gives "c" and is inside, /a/x gives "../x" and is not, and the root itself gives "." and
// counts as inside.
bool Within(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  if (rel.empty()) return false;
  std::string r = rel.string();
  if (r == ".") return true;
  if (r == "..") return false;
  // The separator is required because a folder inside the root may be called "..cache", which a
  // bare prefix test would reject.
  if (r.rfind("..", 0) == 0 && r.size() > 2 && (r[2] == '/' || r[2] == platform::PathSeparator(platform::HostOs()))) {
    return false;
  }
  return true;
}

std::optional<std::string> SeedSourceFor(const std::vector<std::string>& env, const std::string& var,
                                         const std::string& seed_from, const DaemonHomeContext& c) {
  std::string value;
  const std::string prefix = var + "=";
  for (const auto& e : env) {
    // No early exit, so the last assignment wins; if that one is blank, the default under the
    // user's home is used.
    if (e.compare(0, prefix.size(), prefix) == 0) value = e.substr(prefix.size());
  }
  value = std::string(base::Trim(value));
  if (value.empty()) {
    if (Blank(c.home)) return std::nullopt;
    value = Join(c.home, seed_from);
  }
  if (!fs::path(value).is_absolute()) return std::nullopt;
  // A home inside the build root is itself a bucket, and seeding from it could carry files from
  // one tier set to another.
  if (auto root = BuildDaemonRootDir(c); root && Within(value, *root)) return std::nullopt;
  if (!IsDir(value)) return std::nullopt;
  return value;
}

namespace {

// Runs cp until `deadline`; false on failure or when the time is up.
bool RunCopy(const std::vector<std::string>& args, const std::string& cp,
             std::chrono::steady_clock::time_point deadline) {
  platform::ProcessSpec spec;
  spec.program = cp;
  spec.args = args;
  auto started = platform::StartProcess(spec);
  if (!started.ok()) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Starting the process may have used up the time, so the wait is kept at 1 ms or more.
  if (left.count() < 1) left = std::chrono::milliseconds(1);
  auto r = (*started)->WaitFor(left);
  if (!r.ok()) return false;
  // No value means the time ran out. The tree is killed and then waited for, so that the caller
  // does not clear the target while the copy is still writing.
  if (!r->has_value()) {
    (*started)->KillTree(std::chrono::milliseconds(200));
    (void)(*started)->Wait();
    return false;
  }
  return (*r)->ok();
}

}  // namespace

bool CloneTree(const std::string& source, const std::string& target, const DaemonHomeContext& c) {
  const auto deadline = std::chrono::steady_clock::now() + c.copyLimit;
  // cp puts the source inside a target directory that already exists, so the target must be gone
  // before each attempt.
  RemoveAll(target);
  // Shares blocks where the file system can. A cp that does not know the option fails, and the
  // plain copy below gets what is left of the same deadline.
  if (RunCopy({"-a", "--reflink=auto", source, target}, c.cp, deadline)) return true;
  if (std::chrono::steady_clock::now() < deadline) {
    RemoveAll(target);
    if (RunCopy({"-a", source, target}, c.cp, deadline)) return true;
  }
  RemoveAll(target);
  return false;
}

// Copies into a temporary folder beside the target and moves the result into place, so an
// unfinished copy never appears under the final name. Sharing the parent lets the move stay a
// rename within one file system.
bool CloneSeedDir(const std::string& source, const std::string& target, const DaemonHomeContext& c) {
  const std::string parent = fs::path(target).parent_path().string();
  // MkdirAll and Replace return an error value, so true means failure.
  if (parent.empty() || platform::MkdirAll(parent)) return false;
  auto made = platform::MakeTempDir(parent, ".mb-seed-");
  if (!made.ok()) return false;
  const std::string templ = *made;
  const std::string staging = Join(templ, "d");
  bool ok = false;
  if (CloneTree(source, staging, c)) ok = !platform::Replace(staging, target);
  RemoveAll(templ);
  return ok;
}

void SeedToolBucket(const std::string& home, const std::string& source, const DaemonHomeContext& c) {
  if (Blank(home) || Blank(source)) return;
  for (const auto& seed : ToolBucketSeeds()) {
    const std::string target = Join(home, Native(seed));
    // An existing seed is left as it is, even if the source has changed since.
    if (Exists(target)) continue;
    const std::string from = Join(source, Native(seed));
    if (IsDir(from)) (void)CloneSeedDir(from, target, c);
  }
}

std::vector<std::string> BuildToolDaemonEnv(const std::vector<std::string>& env, const vocab::GrantedTiers& tiers,
                                            const DaemonHomeContext& c) {
  std::vector<std::string> out;
  auto bucket = BuildDaemonBucketDir(tiers, c);
  if (!bucket) return out;
  for (const auto& row : ToolDaemonHomes()) {
    if (row.SubDir.empty()) continue;
    const std::string home = Join(*bucket, row.SubDir);
    // Without the folder the row is skipped, and the caller's own value for the variable stays in
    // force.
    if (platform::MkdirAll(home, 0700)) continue;
    if (!row.SeedFrom.empty()) {
      // Reads the caller's environment, not the new values, to find the home the user had before.
      if (auto src = SeedSourceFor(env, row.EnvVar, row.SeedFrom, c)) SeedToolBucket(home, *src, c);
    }
    out.push_back(row.EnvVar + "=" + home);
  }
  return out;
}

std::vector<std::string> ApplyToolDaemonEnv(const std::vector<std::string>& env, const vocab::GrantedTiers& tiers,
                                            const DaemonHomeContext& c) {
  std::vector<std::string> add = BuildToolDaemonEnv(env, tiers, c);
  if (add.empty()) return env;
  std::vector<std::string> names;
  for (const auto& a : add) names.push_back(EnvName(a));
  std::vector<std::string> out;
  for (const auto& e : env) {
    const std::string n = EnvName(e);
    bool replaced = !n.empty() && std::find(names.begin(), names.end(), n) != names.end();
    // Old assignments are dropped, not just followed by new ones, because which of two equal names
    // wins depends on the reader. With A=1 and GRADLE_USER_HOME=/x, the result is A=1 and the
    // bucket's gradle folder.
    if (!replaced) out.push_back(e);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

std::string ForeignDaemon::Text() const { return "pid " + std::to_string(Pid) + "（" + ClipArg(Cmdline) + "）"; }

ForeignDaemons DetectForeignDaemons(const std::string& workspace, const vocab::GrantedTiers& tiers,
                                    const DaemonHomeContext& c) {
  ForeignDaemons res;
  // Leaving available false tells "could not look" apart from "looked and found none".
  if (platform::HostOs() != platform::Os::kLinux || workspace.empty()) return res;
  auto found = platform::OwnProcessesWithCommandLine("GradleDaemon");
  if (!found.ok()) return res;
  res.available = true;
  std::string bucketHome;
  // With no bucket this stays empty, and no daemon of the workspace is exempted below.
  if (auto bucket = BuildDaemonBucketDir(tiers, c)) bucketHome = Join(*bucket, ToolDaemonHomes().front().SubDir);
  for (const platform::ProcessView& p : *found) {
    const std::vector<std::string>& argv = p.argv;
    // The folder it was started from and the Gradle home it serves.
    std::string pwd, home;
    for (const auto& e : p.env) {
      if (e.rfind("PWD=", 0) == 0) pwd = e.substr(4);
      if (e.rfind("GRADLE_USER_HOME=", 0) == 0) home = std::string(base::Trim(e.substr(17)));
    }
    for (const auto& a : argv) {
      // Read after the environment, so the command-line property overrides the variable.
      if (a.rfind("-Dgradle.user.home=", 0) == 0) home = a.substr(19);
    }
    // A daemon without PWD cannot be tied to the workspace and is left out.
    if (pwd.empty() || !Within(pwd, workspace)) continue;
    // Only a known home inside the bucket exempts a daemon; one whose home is unknown is reported
    // with an empty home.
    if (!bucketHome.empty() && !home.empty() && Within(home, bucketHome)) continue;
    std::string cmdline;
    for (const auto& a : argv) cmdline += (cmdline.empty() ? "" : " ") + a;
    res.daemons.push_back({static_cast<long long>(p.pid), cmdline, home});
  }
  return res;
}

}  // namespace runtimes
