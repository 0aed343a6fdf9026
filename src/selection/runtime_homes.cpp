/*
 * Picks the home folder for one Runtime run, sweeps old kept homes, and copies claude's login
 * state into its configuration folder. RuntimeHomeFor supplies root and clock to RuntimeHomeIn,
 * which names a kept home from the task and workspace arguments or falls back to a temporary
 * folder. A kept home is recorded in a process-wide set, stamped and leased before the sweep runs,
 * and the sweep consults all three before it deletes. The login half stands apart:
 * ApplyRuntimeAuthRelocation derives the paths, checks environment and credentials, and only then
 * seeds the state file and adds the variable.
 */
#include "selection/runtime_homes.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/atomic_file.h"
#include "front/local_state.h"
#include "platform/file.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "selection/kinds.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace fs = std::filesystem;

namespace selection {

namespace {

constexpr char kStamp[] = ".marrowbay-last-used";
constexpr char kLeasePrefix[] = ".marrowbay-lease-";

// Guards the set behind HandedOut. The sweep copies the set under it, so its directory walk runs
// without the lock.
std::mutex g_mu;
// Canonical paths of kept homes given out by this process; entries are not taken out again. The
// set is never destroyed, so it stays usable during static destruction at exit.
std::set<std::string>& HandedOut() {
  static auto* s = new std::set<std::string>();
  return *s;
}

// weakly_canonical accepts a path whose tail does not exist yet, which is needed because
// RuntimeHomeIn registers a home before creating it. Registration and sweep both come through
// here, so two spellings of one folder compare equal.
std::string Canonical(const std::string& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? fs::path(p).lexically_normal().string() : c.string();
}

// The stamp holds the time of the last hand-out in Unix seconds.
void Touch(const std::string& home, const base::Time& now) {
  (void)platform::WriteFileAtomic((fs::path(home) / kStamp).string(), std::to_string(now.unix_sec) + "\n", 0600);
}

// The pid goes into the file name and the process's start identity into the content, so a later
// process that was given the same pid is not taken for the holder.
void Lease(const std::string& home) {
  const platform::Pid pid = platform::CurrentPid();
  const std::string path = (fs::path(home) / (kLeasePrefix + std::to_string(pid))).string();
  (void)platform::WriteFileAtomic(path, platform::ProcessStartIdentity(pid) + "\n", 0600);
}

// Whether a live process holds a lease on the home; leases of processes
// that are gone are removed.
bool LeasedToLiveProcess(const fs::path& home) {
  std::error_code ec;
  bool live = false;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kLeasePrefix, 0) != 0) continue;
    // sizeof counts the terminating null, hence the minus one: ".marrowbay-lease-42" leaves "42".
    const std::string pidText = name.substr(sizeof(kLeasePrefix) - 1);
    long long pid = 0;
    try {
      pid = std::stoll(pidText);
    } catch (...) {
      // A suffix that does not start with a number, or overflows, is neither counted as a lease
      // nor deleted.
      continue;
    }
    auto identity = platform::ReadFile(it->path().string());
    const std::string id = identity.ok() ? std::string(vocab::text::TrimSpace(*identity)) : "";
    // An empty or unreadable lease has no identity to compare, so the pid alone decides.
    const bool alive = id.empty() ? platform::ProcessAlive(static_cast<platform::Pid>(pid))
                                  : platform::SameProcess(static_cast<platform::Pid>(pid), id);
    if (alive) {
      // No early return: the loop goes on so that dead leases further along are still removed.
      live = true;
    } else {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  return live;
}

// A missing or unparsable stamp falls back to the folder's modification time. Nothing is returned
// only when the folder cannot be examined either, and the sweep then leaves it alone.
std::optional<base::Time> LastUsed(const fs::path& home) {
  auto stamp = platform::ReadFile((home / kStamp).string());
  if (stamp.ok()) {
    try {
      return base::Time::FromUnix(std::stoll(std::string(vocab::text::TrimSpace(*stamp))), 0);
    } catch (...) {
    }
  }
  auto st = platform::StatPath(home.string());
  if (!st.ok()) return std::nullopt;
  return base::Time::FromUnixNano(st->mtime_ns);
}

}  // namespace

std::string RuntimeHomeRoot() {
  const std::string root = vocab::MarrowBayConfigRoot();
  if (vocab::text::TrimSpace(root).empty()) return "";
  return (fs::path(root) / "runtime-homes").string();
}

bool RuntimeHomePerTask(std::string_view kind) { return FoldKind(kind) == "qwen"; }

std::string McpEntryFlagValue(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i < args.size(); ++i) {
    // The first match decides, and the next word is taken as it stands, even if it looks like
    // another flag.
    if (args[i] != flag) continue;
    if (i + 1 >= args.size()) return "";
    return std::string(vocab::text::TrimSpace(args[i + 1]));
  }
  return "";
}

base::Result<RuntimeHome> RuntimeHomeIn(const std::string& root, std::string_view kind,
                                        const std::vector<std::string>& args, std::string_view prefix,
                                        const base::Time& now) {
  const std::string task = McpEntryFlagValue(args, "--task");
  const std::string work = McpEntryFlagValue(args, "--workspace");
  if (!root.empty() && !task.empty()) {
    // The name is the one the session store computes for the same task.
    const std::string home =
        front::RuntimeHomeDirForTask(fs::path(root).parent_path().string(), kind, work, task);
    if (home.empty()) return base::Error::New("Runtime 的任务目录算不出来（kind 为空）");
    {
      // Registered before the folder is created or stamped: a reused home may still carry an old
      // stamp, and a sweep on another thread that copies the set after this point will skip it.
      std::lock_guard<std::mutex> lock(g_mu);
      HandedOut().insert(Canonical(home));
    }
    if (base::Error e = platform::MkdirAll(home, 0700)) return e;
    Touch(home, now);
    Lease(home);
    SweepStaleRuntimeHomes(root, std::chrono::hours(24 * 14), now);
    return RuntimeHome{home, true, [] {}};
  }
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return base::Error::New("找不到临时目录：" + ec.message());
  auto made = platform::MakeTempDir(tmp.string(), prefix);
  if (!made.ok()) return made.error();
  const std::string dir = *made;
  // Nothing calls this by itself, as RuntimeHome has no destructor of its own; the caller must run
  // it. It holds its own copy of the path.
  return RuntimeHome{dir, false, [dir] {
                       std::error_code rm;
                       fs::remove_all(dir, rm);
                     }};
}

base::Result<RuntimeHome> RuntimeHomeFor(std::string_view kind, std::string_view,
                                         const std::vector<std::string>& args, std::string_view prefix) {
  return RuntimeHomeIn(RuntimeHomeRoot(), kind, args, prefix, base::Time::NowUTC());
}

void SweepStaleRuntimeHomes(const std::string& root, std::chrono::nanoseconds maxAge, const base::Time& now) {
  std::error_code ec;
  std::set<std::string> handedOut;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    handedOut = HandedOut();
  }
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    // is_directory follows links, so a link to a folder passes that test and needs the separate
    // is_symlink check to be skipped.
    if (!it->is_directory(st) || st || it->is_symlink(st)) continue;
    const fs::path home = it->path();
    if (handedOut.contains(Canonical(home.string()))) continue;
    auto used = LastUsed(home);
    // Strictly greater: a home exactly maxAge old stays, and so does one stamped later than `now`.
    if (!used || now.Sub(*used) <= maxAge) continue;
    // This check also deletes dead leases, so it is reached only for homes already past the age
    // limit.
    if (LeasedToLiveProcess(home)) continue;
    std::error_code rm;
    fs::remove_all(home, rm);
  }
}

bool RuntimeAuthRelocationFor(std::string_view kind, std::string_view home, AuthRelocation* out) {
  std::string h(vocab::text::TrimSpace(home));
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (FoldKind(kind) != "claude" || h.empty()) return false;
  AuthRelocation r;
  r.EnvVar = "CLAUDE_CONFIG_DIR";
  // With home "/home/u/" the slash is dropped and Dir is "/home/u/.claude", LegacyState
  // "/home/u/.claude.json" and RelocatedState "/home/u/.claude/.claude.json".
  r.Dir = (fs::path(h) / ".claude").string();
  r.LegacyState = (fs::path(h) / ".claude.json").string();
  r.RelocatedState = (fs::path(r.Dir) / ".claude.json").string();
  r.Credentials = (fs::path(r.Dir) / ".credentials.json").string();
  r.Why = "~/.claude.json 在家目录根下，原子写的临时兄弟文件三个平台里有两个覆盖不到";
  *out = r;
  return true;
}

bool AuthStatePresent(std::string_view path) {
  if (vocab::text::TrimSpace(path).empty()) return false;
  std::error_code ec;
  auto st = fs::status(std::string(path), ec);
  if (ec || !fs::is_regular_file(st)) return false;
  // On failure file_size returns the largest value, which is above zero, so the error code has to
  // be tested as well.
  return fs::file_size(std::string(path), ec) > 0 && !ec;
}

std::string SeedRelocatedAuthState(const AuthRelocation& r) {
  std::error_code ec;
  if (fs::exists(r.RelocatedState, ec)) return "";
  auto data = platform::ReadFile(r.LegacyState);
  if (!data.ok()) return "";
  const std::string parent = fs::path(r.RelocatedState).parent_path().string();
  if (base::Error e = platform::MkdirAll(parent, 0700)) {
    return "登录态搬家失败（建不了 " + parent + "）：" + e.message();
  }
  // A unique temporary file beside the target, then a rename over it:
  // two runs seeding at once never expose a half-written file.
  if (base::Error e = platform::WriteFileAtomic(r.RelocatedState, *data, 0600)) {
    return "登录态搬家失败（rename 到 " + r.RelocatedState + "）：" + e.message();
  }
  return "登录态搬家：" + r.LegacyState + " → " + r.RelocatedState + "（拷贝，老文件保留；" + r.Why + "）";
}

std::pair<std::vector<std::string>, std::string> ApplyRuntimeAuthRelocation(std::string_view kind,
                                                                            const std::vector<std::string>& env,
                                                                            std::string_view home) {
  AuthRelocation r;
  if (!RuntimeAuthRelocationFor(kind, home, &r)) return {env, ""};
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (vocab::text::AsciiLower(e.substr(0, eq)) != vocab::text::AsciiLower(r.EnvVar)) continue;
    const std::string value = e.substr(eq + 1);
    if (!vocab::text::TrimSpace(value).empty()) return {env, r.EnvVar + " 已由用户设为 " + value + "，MarrowBay 不改"};
    break;  // the first entry of the name decides
  }
  // Seeding copies the state file only, not the credentials, so the variable is set only when
  // credentials already lie in the relocated folder.
  if (!AuthStatePresent(r.Credentials)) return {env, ""};
  std::string note = SeedRelocatedAuthState(r);
  std::vector<std::string> out = env;
  // Appended last, whatever the seeding note says; a blank entry of the same name stays where it
  // was.
  out.push_back(r.EnvVar + "=" + r.Dir);
  return {out, note};
}

}  // namespace selection
