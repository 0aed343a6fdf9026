#include "changes/git_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/fd.h"
#include "changes/safe_fs.h"

namespace changes {
namespace {

using Stamp = GitFactsMemory::Stamp;

// Configuration files larger than this are not looked through for includes;
// their facts are not kept.
constexpr off_t kConfigReadCap = 1 << 20;

int64_t Nanos(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

Stamp StampOf(const std::string& path, bool follow) {
  struct stat st;
  Stamp s;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime = Nanos(st.st_mtim);
  s.ctime = Nanos(st.st_ctim);
  return s;
}

std::string ValueOf(const std::vector<std::string>& env, std::string_view name) {
  std::string found;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      found = e.substr(name.size() + 1);
    }
  }
  return found;
}

bool HasEntry(const std::vector<std::string>& env, std::string_view name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
}

// The global configuration files git reads under this environment (the
// system one is always off for our runs).
std::vector<std::string> GlobalConfigFiles(const std::vector<std::string>& env) {
  if (HasEntry(env, "GIT_CONFIG_GLOBAL")) return {ValueOf(env, "GIT_CONFIG_GLOBAL")};
  std::vector<std::string> out;
  const std::string home = ValueOf(env, "HOME"), xdg = ValueOf(env, "XDG_CONFIG_HOME");
  if (!xdg.empty()) out.push_back(xdg + "/git/config");
  else if (!home.empty()) out.push_back(home + "/.config/git/config");
  if (!home.empty()) out.push_back(home + "/.gitconfig");
  return out;
}

// Whether a configuration file may pull in other files: any mention of
// "include" (sections and keys are case-insensitive). A file that is there
// but cannot be read whole counts as one that may.
bool MayInclude(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return errno != ENOENT && errno != ENOTDIR;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kConfigReadCap) return true;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    got += static_cast<std::size_t>(n);
  }
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("include") != std::string::npos;
}

std::string SetupKey(const GitSetup& setup) {
  std::string key = setup.program;
  for (const auto& e : SafeGitEnv(setup)) {
    key += '\0';
    key += e;
  }
  return key;
}

}  // namespace

std::optional<GitFacts> GitFactsMemory::Recall(const GitSetup& setup, const std::string& folder) {
  const std::string key = SetupKey(setup);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_folder_.find(folder);
  if (it == by_folder_.end()) return std::nullopt;
  bool holds = it->second.key == key;
  for (const Watched& w : it->second.watched) {
    if (!holds) break;
    Stamp now = StampOf(w.path, w.follow);
    // Folders on the way are held by identity only: entries come and go in
    // them all the time, and the entries git looks at are watched apart.
    if (!w.whole) {
      holds = now.exists && now.mode == w.stamp.mode && now.dev == w.stamp.dev && now.ino == w.stamp.ino;
    } else {
      holds = now == w.stamp;
    }
  }
  if (!holds) {
    by_folder_.erase(it);
    return std::nullopt;
  }
  return it->second.facts;
}

bool GitFactsMemory::Keep(const GitSetup& setup, const std::string& folder, const GitFacts& facts, int64_t asked_at) {
  Forget(folder);
  if (facts.git_dir.empty() || facts.top.empty() || facts.git_dir[0] != '/' || facts.top[0] != '/') return false;
  if (!facts.prefix.empty() && facts.prefix.back() != '/') return false;
  // The folder must lie where the facts say: its real place is the top
  // followed by the prefix.
  const std::string real = ResolveLinks(folder);
  std::string expected = facts.top;
  if (!facts.prefix.empty()) {
    expected.push_back('/');
    expected.append(facts.prefix, 0, facts.prefix.size() - 1);
  }
  if (real != expected) return false;

  Entry e;
  e.key = SetupKey(setup);
  e.facts = facts;
  // Held by identity (folders), or whole.
  auto byIdentity = [&](const std::string& path, bool follow) {
    e.watched.push_back({path, follow, false, StampOf(path, follow)});
  };
  std::vector<std::string> whole;
  byIdentity(folder, true);
  // Every folder git passes on its way up from the folder to the top, and
  // what it looks for in each: a ".git" entry, or the parts of a bare
  // repository.
  for (std::string level = real;;) {
    byIdentity(level, false);
    for (const char* name : {"/.git", "/HEAD", "/objects", "/refs"}) whole.push_back(level + name);
    if (level.size() <= facts.top.size()) break;
    level.resize(level.rfind('/') == 0 ? 1 : level.rfind('/'));
  }
  // The git folder itself (a new entry in it, such as the mark of a linked
  // work tree or a work-tree configuration, moves its times) and the
  // configuration files git reads.
  const std::vector<std::string> env = SafeGitEnv(setup);
  std::vector<std::string> configs = GlobalConfigFiles(env);
  configs.push_back(facts.git_dir + "/config");
  if (StampOf(facts.git_dir + "/commondir", false).exists || StampOf(facts.git_dir + "/config.worktree", false).exists) {
    return false;
  }
  for (const auto& c : configs) {
    if (MayInclude(c)) return false;
  }
  const int64_t settled = asked_at - settle_.count();
  auto addWhole = [&](const std::string& path, bool follow) {
    Stamp s = StampOf(path, follow);
    e.watched.push_back({path, follow, true, s});
    return !s.exists || std::max(s.mtime, s.ctime) < settled;
  };
  bool calm = addWhole(facts.git_dir, false);
  for (const auto& p : whole) calm = addWhole(p, false) && calm;
  for (const auto& c : configs) {
    calm = addWhole(c, false) && calm;
    calm = addWhole(c, true) && calm;
  }
  if (!calm) return false;
  std::lock_guard<std::mutex> lock(mu_);
  by_folder_[folder] = std::move(e);
  return true;
}

void GitFactsMemory::Forget(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  by_folder_.erase(folder);
}

}  // namespace changes
