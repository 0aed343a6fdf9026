/*
 * Records the files, links and folders that steer git in a repository, and later writes the record
 * back over what has changed. Take finds the repository folder and lets Snapshot collect entries
 * from it, following what the config names, the shared main repository and the submodules. PutBack
 * looks at the recorded paths again with the same Look that recorded them, compares with SameAs
 * and repairs with Restore; a second pass removes what the recorded folders hold beyond the
 * record. Absent paths are recorded too, so that a file made later can be removed. Take has to run
 * before the change and PutBack after it.
 */
#include "changes/repo_config_guard.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/atomic_file.h"
#include "vocab/text_util.h"

namespace changes {
namespace {

namespace fs = std::filesystem;
using Entry = RepoConfigGuard::Entry;

// What is kept of one repository's configuration at most: beyond it a path
// is only watched, not restored.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// Shared by all files of one snapshot: sixteen files of the full 1 MiB use it up.
constexpr std::size_t kMaxTotalBytes = 16 << 20;
// Absent paths count as well, since File adds an entry for them too.
constexpr std::size_t kMaxEntries = 2000;
// Bounds how deep Repository calls itself, and three times it, 12 levels, bounds the walk below
// modules/.
constexpr int kMaxModuleDepth = 4;

// Reads the state of one path without following a link. `budget` shrinks by the bytes kept, so the
// order of calls decides which files still fit. A missing path gives an entry with present false
// and kind 0.
Entry Look(const std::string& path, std::size_t* budget) {
  Entry e;
  e.path = path;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return e;
  e.present = true;
  e.mode = static_cast<unsigned>(st.permissions()) & 07777;
  if (fs::is_symlink(st)) {
    e.kind = 'l';
    e.content = fs::read_symlink(path, ec).string();
  } else if (fs::is_directory(st)) {
    e.kind = 'd';
  } else if (fs::is_regular_file(st)) {
    e.kind = 'f';
    const auto size = fs::file_size(path, ec);
    // A file of 1048576 bytes is still kept; one of 1048577 is not, and "1048577" stands in its
    // content so that a change of size shows.
    if (ec || size > kMaxFileBytes || size > *budget) {
      e.whole = false;
      e.content = std::to_string(ec ? 0 : size);
    } else if (auto data = platform::ReadFile(path); data.ok()) {
      e.content = std::move(*data);
      *budget -= e.content.size();
    } else {
      e.whole = false;
    }
  } else {
    e.kind = '?';  // a FIFO or socket where configuration belongs
  }
  return e;
}

// Compares two results of Look. Mode counts as well as content, so a hook that merely lost its
// executable bit is different.
bool SameAs(const Entry& kept, const Entry& now) {
  if (kept.present != now.present) return false;
  if (!kept.present) return true;
  if (kept.kind != now.kind || kept.mode != now.mode) return false;
  if (kept.kind == 'f' && !kept.whole) return !now.whole ? kept.content == now.content : false;
  // A folder matches by kind and mode alone; what lies in it has entries of its own.
  return kept.kind == 'd' || kept.content == now.content;
}

std::string Unquote(std::string_view v) {
  std::string s(vocab::text::TrimSpace(v));
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// A path as git reads it from `config_dir`'s config: "~/" is the home
// folder, a relative one lies under `relative_to`.
std::string ConfigPath(const std::string& value, const std::string& relative_to) {
  if (value.empty()) return {};
  // The first two characters are dropped because joining "/x" to the home folder would replace it.
  // Without HOME the result is "", which File and Folder skip.
  if (value.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    return home ? (fs::path(home) / value.substr(2)).lexically_normal().string() : std::string();
  }
  fs::path p(value);
  return (p.is_absolute() ? p : fs::path(relative_to) / p).lexically_normal().string();
}

// The paths a config file names that git reads or runs: the hooks folder
// of core.hooksPath (relative to the work tree) and included files
// (relative to the config's folder).
struct Named {
  std::vector<std::string> hooks, includes;
};
// Reads the config line by line, remembering the last section header. The condition of an
// includeIf is not evaluated: its path is taken whether or not it applies at present.
Named NamedBy(const std::string& config_text, const std::string& config_dir, const std::string& work_tree) {
  Named n;
  std::string section;
  for (std::string_view line : vocab::text::Split(config_text, '\n')) {
    std::string_view t = vocab::text::TrimSpace(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') continue;
    if (t.front() == '[') {
      const std::size_t end = t.find(']');
      // For [includeIf "gitdir:~/x/"] the head is cut at the first blank or quote, which leaves
      // "includeif"; names are compared in lower case since git ignores their case.
      std::string_view head = t.substr(1, end == std::string_view::npos ? t.size() - 1 : end - 1);
      section = vocab::text::AsciiLower(vocab::text::TrimSpace(head.substr(0, head.find_first_of(" \t\""))));
      continue;
    }
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = vocab::text::AsciiLower(vocab::text::TrimSpace(t.substr(0, eq)));
    const std::string value = Unquote(t.substr(eq + 1));
    if (section == "core" && key == "hookspath") n.hooks.push_back(ConfigPath(value, work_tree));
    if ((section == "include" || section == "includeif") && key == "path") {
      n.includes.push_back(ConfigPath(value, config_dir));
    }
  }
  return n;
}

// The repository folder of a work tree: its .git folder, or the folder a
// .git file names ("gitdir: PATH").
std::string GitDirOf(const std::string& work_tree) {
  const std::string dot = (fs::path(work_tree) / ".git").string();
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dot, ec);
  if (fs::is_directory(st)) return dot;
  if (!fs::is_regular_file(st)) return {};
  auto text = platform::ReadFile(dot);
  if (!text.ok() || text->rfind("gitdir:", 0) != 0) return {};
  // The 7 characters of "gitdir:" go first. In work tree /w/sub, "../.git/modules/sub" then gives
  // /w/.git/modules/sub.
  const std::string to(vocab::text::TrimSpace(std::string_view(*text).substr(7)));
  return ConfigPath(to, work_tree);
}

// Gathers entries for one Take. Paths may be reached by several routes, and seen_ makes sure that
// one is recorded once, in the state first met.
class Snapshot {
 public:
  std::vector<Entry> entries;
  std::vector<RepoConfigGuard::Tree> trees;

  void File(const std::string& path) {
    if (path.empty() || !seen_.insert(path).second || entries.size() >= kMaxEntries) return;
    entries.push_back(Look(path, &budget_));
  }
  // The root is recorded even when it is absent or a link, but its contents are walked only when
  // it is a real folder. seen_ is just queried here, because File does the inserting.
  void Folder(const std::string& root) {
    if (root.empty() || seen_.count(root) != 0) return;
    File(root);
    trees.push_back({root});
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (entries.size() >= kMaxEntries) break;
      File(it->path().string());
    }
  }
  // One repository: its configuration and what that names.
  void Repository(const std::string& git_dir, const std::string& work_tree, int depth) {
    for (const char* name : {"config", "config.worktree"}) {
      const std::string config = (fs::path(git_dir) / name).string();
      File(config);
      // File may have added nothing, when the path was seen or the entries are full, so the last
      // entry is checked to be this config. The reference dies once `entries` grows, so what is
      // needed is copied into `n` before the next File call.
      const Entry& kept = entries.back();
      if (kept.path != config || kept.kind != 'f' || !kept.whole) continue;
      const Named n = NamedBy(kept.content, git_dir, work_tree);
      for (const auto& inc : n.includes) File(inc);
      for (const auto& hooks : n.hooks) Folder(hooks);
    }
    File((fs::path(git_dir) / "info" / "attributes").string());
    Folder((fs::path(git_dir) / "hooks").string());
    // A linked work tree shares the configuration of its main repository.
    if (auto common = platform::ReadFile((fs::path(git_dir) / "commondir").string()); common.ok() && depth == 0) {
      // From /r/.git/worktrees/x, a commondir of "../.." leads to /r/.git. Following it only at
      // depth 0 keeps two folders from naming each other without end.
      Repository(ConfigPath(std::string(vocab::text::TrimSpace(*common)), git_dir), work_tree, depth + 1);
    }
    if (depth >= kMaxModuleDepth) return;
    std::error_code ec;
    fs::recursive_directory_iterator it((fs::path(git_dir) / "modules"), fs::directory_options::skip_permission_denied,
                                        ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (it.depth() > 3 * kMaxModuleDepth || entries.size() >= kMaxEntries) break;
      if (!it->is_directory() || it->is_symlink()) continue;
      // A HEAD file marks a repository. Submodule names may contain slashes, as in modules/libs/a,
      // so folders without one are walked further. Recursion stops at a repository because the
      // nested call walks its own modules/.
      if (fs::is_regular_file(fs::symlink_status(it->path() / "HEAD", ec))) {
        Repository(it->path().string(), work_tree, depth + 1);
        it.disable_recursion_pending();
      }
    }
  }

 private:
  std::set<std::string> seen_;
  std::size_t budget_ = kMaxTotalBytes;
};

// /w/.git/config in workspace /w shows as .git/config, while a path outside would begin with ".."
// and is shown whole.
std::string Shown(const std::string& workspace, const std::string& path) {
  const fs::path rel = fs::path(path).lexically_relative(workspace);
  const std::string r = rel.string();
  return r.empty() || r.rfind("..", 0) == 0 ? path : r;
}

// Removes what stands at `path` now, without following a link.
bool RemoveNow(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

// Makes the path match the entry again and tells whether that worked. The parent folder has to
// stand already, which the order in PutBack provides.
bool Restore(const Entry& kept) {
  std::error_code ec;
  const fs::file_status now = fs::symlink_status(kept.path, ec);
  if (!kept.present) return !fs::exists(now) || RemoveNow(kept.path);
  switch (kept.kind) {
    case 'd':
      if (fs::exists(now) && !fs::is_directory(now) && !RemoveNow(kept.path)) return false;
      // `now` still describes the state before the removal above, so a link just removed leads to
      // creation here too. The mode is set afterwards because the umask narrows what
      // create_directory gives.
      if (!fs::is_directory(now)) fs::create_directory(kept.path, ec);
      if (!ec) fs::permissions(kept.path, static_cast<fs::perms>(kept.mode), ec);
      return !ec;
    case 'l':
      // create_symlink fails when something stands at the path, so that goes first.
      if (fs::exists(now) || fs::is_symlink(now)) RemoveNow(kept.path);
      fs::create_symlink(kept.content, kept.path, ec);
      return !ec;
    case 'f':
      if (!kept.whole) return false;
      // A folder where the file was goes first; a link is replaced, not
      // written through.
      if (fs::is_directory(now) && !fs::is_symlink(now) && !RemoveNow(kept.path)) return false;
      return !platform::WriteFileAtomic(kept.path, kept.content, static_cast<int>(kept.mode));
    default:
      return false;
  }
}

}  // namespace

RepoConfigGuard RepoConfigGuard::Take(const std::string& workspace) {
  RepoConfigGuard g;
  g.workspace_ = workspace;
  const std::string git_dir = GitDirOf(workspace);
  if (git_dir.empty()) return g;
  Snapshot s;
  s.Repository(git_dir, workspace, 0);
  g.entries_ = std::move(s.entries);
  g.trees_ = std::move(s.trees);
  return g;
}

std::vector<std::string> RepoConfigGuard::PutBack() const {
  std::vector<std::string> lines;
  // Holds the absent paths too: the first pass deals with those, so the second does not report
  // them again.
  std::set<std::string> kept;
  for (const auto& e : entries_) kept.insert(e.path);
  // Folders first, parents before children, so that what goes into them
  // lands in a real folder and not where a planted link points.
  std::vector<const Entry*> order;
  for (const auto& e : entries_) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    return (a->kind == 'd') != (b->kind == 'd') ? a->kind == 'd' : a->path < b->path;
  });
  std::size_t budget = kMaxTotalBytes;
  for (const Entry* e : order) {
    // Looked at inside the loop, after earlier repairs. If a folder was swapped for a link, it is
    // rebuilt empty first, and its files are then found missing rather than read through the link.
    const Entry now = Look(e->path, &budget);
    if (SameAs(*e, now)) continue;
    const std::string shown = Shown(workspace_, e->path);
    if (Restore(*e)) {
      lines.push_back(e->present ? (now.present ? "改回了 " : "放回了被删掉的 ") + shown
                                 : "删掉了这一趟新放的 " + shown);
    } else {
      lines.push_back(shown + " 被这一趟改过，没能还原 —— 下次运行 git 之前请先看一眼它");
    }
  }
  // What the run put into a kept folder.
  for (const auto& t : trees_) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(t.root, ec))) continue;
    std::vector<std::string> planted;
    fs::recursive_directory_iterator it(t.root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string p = it->path().string();
      if (kept.count(p) != 0) continue;
      // Collected first and removed after the walk, so the iterator does not run over a folder
      // that is being emptied. A planted folder is one entry and one line; its contents go with
      // it.
      planted.push_back(p);
      it.disable_recursion_pending();
    }
    for (const auto& p : planted) {
      lines.push_back(RemoveNow(p) ? "删掉了这一趟新放的 " + Shown(workspace_, p)
                                   : Shown(workspace_, p) + " 是这一趟新放的，没能删掉 —— 下次运行 git 之前请先删掉它");
    }
  }
  return lines;
}

}  // namespace changes
