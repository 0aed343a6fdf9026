/*
 * Checks that a workspace's recorded folder still exists, searches for it when it has moved, and
 * writes the new location back. EnsureWorkspacePath does this on its own for a loaded
 * configuration, while RunRelocate does it as a command, with a given folder or by searching. Both
 * rely on RediscoverPath, which ranks matches by root commit, then by origin remote, then by
 * folder name. The root commit can only be compared if it was stored as repo_root earlier, which
 * RememberRepoIdentity does while the folder is still in place. Saving to the active configuration
 * also refreshes that workspace's archive file, if there is one.
 */
#include "workspaces/relocate.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "front/config.h"
#include "front/config_lock.h"
#include "front/usage.h"
#include "platform/dir_list.h"
#include "platform/file.h"
#include "platform/process.h"
#include "workspaces/archive.h"
#include "workspaces/text_util.h"

namespace workspaces {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The number of folders one search may visit, shared by all roots, so the roots listed first are
// served first.
constexpr int kSearchBudget = 6000;

// Runs git and gives its trimmed standard output, or "" on any failure,
// also when git has not answered within `limit`. fsmonitor is switched
// off: a repository found by the search is not ours, and its configuration
// must not get to start programs.
std::string GitOutput(const std::string& dir, std::vector<std::string> args, std::chrono::milliseconds limit) {
  platform::ProcessSpec spec;
  spec.program = "git";
  // These are options of git itself and must stand before the subcommand that args begins with.
  spec.args = {"-c", "core.fsmonitor=false", "-C", dir};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.start_timeout = limit;
  auto out = platform::RunAndCapture(std::move(spec), limit);
  // A non-zero exit counts as failure too, so callers can read "" as "not known".
  if (!out.ok() || !out->status.ok()) return {};
  return Trimmed(out->out);
}

// The last element of a path as a person reads it: trailing separators do
// not count; "/" for the root, "." for an empty path.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The loop above stops at one character, which keeps "/" intact for the next test. "/p/a//"
  // becomes "/p/a" and then gives "a".
  if (p.empty()) return ".";
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Tidies the text of a path without looking at the disk, so links are not resolved: "/p/./x/../b/"
// becomes "/p/b". Normalizing keeps a trailing slash, hence the loop that strips it. Paths are
// compared as strings in this code, so both sides need to pass through here.
std::string Cleaned(std::string_view p) {
  std::string s = fs::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The search neither matches nor enters these folders, so a project that now lives in a folder
// called "build", or in one starting with a dot, has to be pointed to by hand.
bool Skipped(const std::string& name) {
  static const std::set<std::string> kSkip = {"node_modules", ".git",  "Library", ".Trash",       "Applications",
                                              ".npm",         ".cache", "vendor", "Pods",          "DerivedData",
                                              ".venv",        "venv",  "target",  "build",         "dist",
                                              ".next"};
  return name.empty() || name[0] == '.' || kSkip.count(name) > 0;
}

// The sub-folders worth a look (links are not followed), in name order so
// that candidates come in the same order on every run.
std::vector<fs::path> Considered(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // A root that does not exist or cannot be opened simply contributes nothing.
  if (ec) return out;
  for (const auto& e : it) {
    std::error_code sec;
    // The link test has to come first, because is_directory follows links and would accept a link
    // to a folder.
    if (e.is_symlink(sec) || !e.is_directory(sec)) continue;
    if (Skipped(e.path().filename().string())) continue;
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Accepts .git of any type, as it is a plain file in linked worktrees and submodules.
// symlink_status does not follow a link, so even a dangling one counts.
bool HasGit(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / ".git", ec));
}

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Valid JSON that is not an object, such as an array, is refused with the kind "json", which
// SaveConfigPath looks at when it words its own error.
base::Result<Json> ReadObject(const std::string& file) {
  auto obj = front::ReadIdentityFile(file);
  if (!obj.ok()) return obj.error();
  if (!obj->is_object()) return base::Error::New(file + " 不是一个 JSON 对象", "json");
  return obj;
}

std::string Head(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

}  // namespace

// Gives 0 for an existing directory, 1 for a path that is missing, is no directory or cannot be
// examined, and 2 for a blank path. EnsureWorkspacePath starts a search only on 1.
int CheckPath(std::string_view path) {
  if (Trimmed(path).empty()) return 2;
  std::error_code ec;
  return fs::is_directory(fs::path(std::string(path)), ec) ? 0 : 1;
}

// The first commit serves as the repository's identity because it stays the same when the folder
// is moved or renamed. A history with several roots prints one per line and only the first is
// kept, so "a1\nb2" gives "a1". The result is "" outside a repository or before the first commit.
std::string GitRootCommit(const std::string& dir, std::chrono::milliseconds limit) {
  std::string out = GitOutput(dir, {"rev-list", "--max-parents=0", "HEAD"}, limit);
  auto end = out.find_first_of(" \t\r\n\v\f");
  return end == std::string::npos ? out : out.substr(0, end);
}

std::string GitRemoteOf(const std::string& dir, std::chrono::milliseconds limit) {
  return GitOutput(dir, {"remote", "get-url", "origin"}, limit);
}

// Resolves links on both sides, so a folder equals a link to it. If either side cannot be
// resolved, for instance because it is gone, both are compared as cleaned text instead. A blank
// path equals nothing, not even another blank one.
bool SameDir(std::string_view a, std::string_view b) {
  if (Trimmed(a).empty() || Trimmed(b).empty()) return false;
  std::error_code ea, eb;
  auto ra = fs::canonical(fs::path(std::string(a)), ea);
  auto rb = fs::canonical(fs::path(std::string(b)), eb);
  if (ea || eb) return Cleaned(a) == Cleaned(b);
  return Cleaned(ra.string()) == Cleaned(rb.string());
}

void RememberRepoIdentityIn(const std::string& file, const std::string& dir) {
  std::string root = GitRootCommit(dir);
  if (root.empty()) return;
  (void)front::UpdateIdentityFile(file, false, [&](Json& obj) {
    // The file may describe another folder than dir, and the commit must not be recorded for a
    // workspace it does not belong to.
    if (!SameDir(Text(obj, "path"), dir)) return false;
    if (Text(obj, "repo_root") == root) return false;
    obj["repo_root"] = root;
    return true;
  });
}

void RememberRepoIdentity(const std::string& dir) {
  std::string cfg = front::ConfigPath();
  if (!cfg.empty()) RememberRepoIdentityIn(cfg, dir);
}

std::string RepoRootOf(const std::string& file) {
  auto obj = ReadObject(file);
  return obj.ok() ? Text(*obj, "repo_root") : std::string();
}

// Finds the archive file whose name starts with the prefix. The result is "" when the active
// configuration already fits the prefix, when the prefix is empty and when nothing matches, so
// callers keep the configuration file in those cases.
std::string ArchiveFileFor(std::string_view prefix) {
  auto cfg = ReadObject(front::ConfigPath());
  if (cfg.ok() && Text(*cfg, "workspace").starts_with(prefix)) return {};
  std::string dir = WorkspacesDir();
  if (dir.empty() || prefix.empty()) return {};
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix) && n.ends_with(".json")) names.push_back(n);
  }
  if (names.empty()) return {};
  // Directory order is unspecified; sorting makes several matches resolve to the same file on
  // every run.
  std::sort(names.begin(), names.end());
  return (fs::path(dir) / names.front()).string();
}

// Picks the file to read a workspace's repo_root from. The configuration wins if it belongs to ws
// and has a repo_root, then comes an archive that matches ws, and the configuration path is the
// fallback when there is none.
std::string ConfigFileForWorkspace(std::string_view ws) {
  std::string cfg_path = front::ConfigPath();
  if (ws.empty()) return cfg_path;
  auto cfg = ReadObject(cfg_path);
  if (cfg.ok() && !Text(*cfg, "repo_root").empty() && Text(*cfg, "workspace") == ws) return cfg_path;
  std::string archived = ArchiveFileFor(ws);
  return archived.empty() ? cfg_path : archived;
}

std::string ArchivedRepoRoot(std::string_view ws) { return RepoRootOf(ConfigFileForWorkspace(ws)); }

// Reads the archive alone, unlike ArchivedRepoRoot, which may take its value from the active
// configuration.
std::string ArchivedRemote(std::string_view ws) {
  auto file = ArchiveFilePath(ws);
  if (!file.ok()) return {};
  auto obj = ReadObject(*file);
  return obj.ok() ? Text(*obj, "git_remote") : std::string();
}

std::vector<std::string> RelocationSearchRoots(std::string_view old_path) {
  std::vector<std::string> roots;
  // The old parent comes first, so a folder that was merely renamed is met before the budget goes
  // to wider places. For "/p/a" this is "/p"; a bare name gives "", which RediscoverPath skips.
  roots.push_back(fs::path(Cleaned(old_path)).parent_path().string());
  std::string home = Env("HOME");
  if (!home.empty()) {
    roots.push_back(home);
    for (const char* sub : {"Documents", "Codex", "Projects", "Developer", "src", "work", "Desktop"}) {
      roots.push_back((fs::path(home) / sub).string());
    }
  }
  std::error_code ec;
  // /Volumes is where macOS mounts disks. Where it does not exist, the error code leaves the loop
  // with no entries.
  for (const auto& e : fs::directory_iterator("/Volumes", ec)) {
    std::error_code rec;
    auto resolved = fs::canonical(e.path(), rec);
    // The startup disk appears there as a link to "/", and following it would turn the whole
    // system into a search root.
    if (!rec && resolved == "/") continue;
    roots.push_back(e.path().string());
  }
  return roots;
}

// Looks at two levels of folders below each root. found is set only when the best kind of evidence
// points to exactly one folder; several equal matches go to candidates, and both stay empty when
// nothing fits.
Rediscovery RediscoverPath(std::string_view old_path, std::string_view remote, std::string_view root_commit,
                           const std::vector<std::string>& roots) {
  Rediscovery r;
  std::string base = BaseName(old_path);
  // Without a usable folder name the search is not started, even if a root commit or remote is
  // known.
  if (base.empty() || base == "." || base == "/") return r;
  std::string old_clean = Cleaned(old_path);
  std::set<std::string> visited;
  int budget = kSearchBudget;
  std::vector<std::string> by_root, by_remote, by_name;

  // Whether the search goes on below the folder.
  auto visit = [&](const fs::path& dir) {
    std::string key = Cleaned(dir.string());
    // Roots overlap, for example the home folder and its Documents. Without this test one folder
    // could be listed twice, and a single match would look ambiguous. The old location itself is
    // never offered.
    if (visited.count(key) || key == old_clean) return false;
    visited.insert(key);
    --budget;
    bool git = HasGit(dir);
    // Git is started only in folders that have a .git entry, and only for an identity that is
    // known, which keeps the search affordable. A match ends the descent into that folder.
    if (git) {
      if (!root_commit.empty() && GitRootCommit(key) == root_commit) {
        by_root.push_back(key);
        return false;
      }
      if (!remote.empty() && GitRemoteOf(key) == remote) {
        by_remote.push_back(key);
        return false;
      }
    }
    // This also catches repositories whose identity did not match above, so a folder found by name
    // may hold another history. EnsureWorkspacePath and Relocate compare the root commit again for
    // that reason.
    if (dir.filename().string() == base) {
      by_name.push_back(key);
      return false;
    }
    // Plain folders are searched further, while a repository is not searched for others nested
    // inside it.
    return !git;
  };

  for (const auto& root : roots) {
    if (root.empty()) continue;
    for (const auto& entry : Considered(root)) {
      // Tested before each visit on both levels, so the total stays within kSearchBudget.
      if (budget <= 0) break;
      if (!visit(entry)) continue;
      for (const auto& sub : Considered(entry)) {
        if (budget <= 0) break;
        visit(sub);
      }
    }
  }
  // The order of the lists is the ranking. Two clones with the right root commit end here as
  // candidates, even if just one folder has the right name, because weaker evidence must not
  // settle a tie between stronger matches.
  for (auto* list : {&by_root, &by_remote}) {
    if (list->size() == 1) {
      r.found = list->front();
      return r;
    }
    if (list->size() > 1) {
      r.candidates = *list;
      return r;
    }
  }
  if (by_name.size() == 1) {
    r.found = by_name.front();
  } else {
    r.candidates = by_name;
  }
  return r;
}

Rediscovery RediscoverPath(std::string_view old_path, std::string_view remote, std::string_view root_commit) {
  return RediscoverPath(old_path, remote, root_commit, RelocationSearchRoots(old_path));
}

// On success cfg.path names a directory, either the recorded one or the one just found. On failure
// cfg is left unchanged.
base::Error EnsureWorkspacePath(front::Config& cfg, bool quiet, std::ostream& out) {
  std::string prog = front::ProgName();
  switch (CheckPath(cfg.path)) {
    case 2:
      return base::Error::New("配置里没有工作目录。在项目目录下重跑一次 " + prog + " pair，或用 --path 指定");
    case 0:
      // The folder is still in place, so this is the moment to store the identity that a later
      // search will need.
      RememberRepoIdentity(cfg.path);
      return {};
    default:
      break;
  }
  std::string recorded = ArchivedRepoRoot(cfg.ws);
  auto found = RediscoverPath(cfg.path, ArchivedRemote(cfg.ws), recorded);
  // A folder of another history is never taken for the project.
  if (!found.found.empty() && !recorded.empty() && GitRootCommit(found.found) != recorded) found.found.clear();
  // If a found folder was rejected just above, candidates is empty as well, since the search fills
  // one or the other; the message then lists no places.
  if (found.found.empty()) {
    std::string msg = "工作区搬家了（Workspace moved）——原来的目录不在了：\n  " + cfg.path + "\n\n";
    msg += "工作区 id " + cfg.ws + " 一切照旧：AI 员工、任务、时间线都还在，\n";
    msg += "**不需要重新配对，也不要再跑一次 pair**（那会新建一个空工作区）。\n\n";
    if (found.candidates.size() > 1) {
      msg += "找到了多个可能的位置，不敢替你选：\n";
      for (const auto& c : found.candidates) {
        msg += "  ";
        msg += c;
        msg += '\n';
      }
      msg += '\n';
    }
    msg += "指给它看：" + prog + " workspace relocate <新路径>";
    return base::Error::New(msg);
  }
  // The file is saved first and cfg changed after it, so a failed save does not leave the running
  // program with a path that the file lacks.
  if (auto err = SaveConfigPath(found.found)) {
    return base::Error::New("找到了新位置 " + found.found + "，但写不回配置：" + err.message());
  }
  std::string old = cfg.path;
  cfg.path = found.found;
  if (!quiet) {
    out << "ℹ 工作区搬家了：" << old << " → " << found.found << "（工作区 id 不变，任务与 AI 员工都在）\n";
  }
  return {};
}

// Writes the path to the active configuration and then copies the result to the workspace's
// archive, so that switching back to it later does not restore the old location.
base::Error SaveConfigPath(const std::string& new_path) {
  std::string file = front::ConfigPath();
  if (file.empty()) return base::Error::New("拿不到配置目录");
  auto obj = ReadObject(file);
  if (!obj.ok()) {
    if (obj.error().kind() == "json") return base::Error::New(file + " 不是合法 JSON：" + obj.error().message());
    return obj.error();
  }
  Json written;
  if (auto err = front::UpdateIdentityFile(file, false, [&](Json& o) {
        o["path"] = new_path;
        // Takes the object as it is inside the update, so the archive receives what was just
        // written and not the earlier read above.
        written = o;
        return true;
      })) {
    return err;
  }
  std::string ws = Text(written, "workspace");
  if (ws.empty()) return {};
  auto archive = ArchiveFilePath(ws);
  std::error_code ec;
  // Only an existing archive is refreshed. Its failure is ignored because the configuration
  // already holds the new path.
  if (archive.ok() && fs::is_regular_file(*archive, ec)) (void)front::WriteIdentityFile(*archive, written);
  return {};
}

// The active configuration takes the longer way so that its archive follows. Any other file is
// updated by itself.
base::Error SaveConfigPathIn(const std::string& file, const std::string& new_path) {
  if (file == front::ConfigPath()) return SaveConfigPath(new_path);
  return front::UpdateIdentityFile(file, false, [&](Json& o) {
    o["path"] = new_path;
    return true;
  });
}

// Tries a real listing and a real write, since a folder can be readable and still refuse new
// files, as on a read-only volume. The probe file is closed and then removed.
base::Error ProbeDirAccess(const std::string& dir) {
  auto d = platform::OpenDir::Open(dir, platform::Follow::kLinks);
  std::vector<platform::DirEntry> entries;
  base::Error listed = d.ok() ? d->List(&entries) : d.error();
  if (listed) return base::Error::New("这个目录读不了（权限不足或卷是只读的）：\n  " + dir + "\n  " + listed.message());
  std::string probe = (fs::path(dir) / ".marrowbay-write-probe").string();
  auto file = platform::File::Open(probe, platform::OpenMode::kTruncate, platform::Follow::kNoLinks, 0644);
  if (!file.ok()) {
    return base::Error::New("这个目录写不进去（AI 员工没法在这里干活）：\n  " + dir + "\n  " + file.error().message());
  }
  file->Close();
  platform::RemoveFile(probe);
  return {};
}

namespace {

// Relocate fills this by position, as in {true, folder, {}, {}}, so the order of the fields
// matters. candidates holds the rival folders after an ambiguous search, or the one chosen folder
// on a dry run, and is empty after a real move.
struct RelocateAnswer {
  bool ok = false;
  std::string path;
  std::vector<std::string> candidates;
  std::string error;
};

// The steps of the verb up to the answer; `printed` collects the success
// text of a real (not dry) run.
RelocateAnswer Relocate(const front::Words& words, std::string& printed) {
  RelocateAnswer a;
  auto fail = [&](std::string msg) {
    a.ok = false;
    a.error = std::move(msg);
    return a;
  };
  std::string ws_text;
  bool dry = false;
  bool has_ws = false;
  std::vector<std::string> args;
  // --json is taken out here so that it does not pass for a folder; RunRelocate looks for it
  // separately. The first word left over is the target.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "--ws" && i + 1 < words.size()) {
      ws_text = words[++i];
      has_ws = true;
    } else if (w == "--json") {
    } else if (w == "--dry-run") {
      dry = true;
    } else {
      args.push_back(w);
    }
  }
  std::string prog = front::ProgName();
  std::string file = front::ConfigPath();
  // ArchiveFileFor gives "" when the prefix fits the active configuration, and file then rightly
  // stays on it.
  if (has_ws) {
    std::string archived = ArchiveFileFor(ws_text);
    if (!archived.empty()) file = archived;
  }
  auto obj = front::ReadIdentityFile(file);
  if (!obj.ok()) return fail("读不到配置：" + obj.error().message());
  if (!obj->is_object()) return fail(file + " 不是一个 JSON 对象");
  std::string old = Text(*obj, "path");
  std::string ws = Text(*obj, "workspace");
  std::string target = args.empty() ? std::string() : args.front();

  if (target.empty()) {
    auto found = RediscoverPath(old, ArchivedRemote(ws), ArchivedRepoRoot(ws));
    if (found.found.empty()) {
      std::string msg = "自己没找着。原来的位置：" + old + "\n";
      if (found.candidates.size() > 1) {
        msg += "有几个同名的，不敢替你选：\n";
        for (const auto& c : found.candidates) {
          msg += "  ";
          msg += c;
          msg += '\n';
        }
      }
      if (Env("MARROWBAY_FRONTEND") != "desktop") msg += "用法：" + prog + " workspace relocate <新路径>";
      a.candidates = found.candidates;
      return fail(msg);
    }
    // A dry search ends here with its find. A dry run with a given folder goes on through the
    // checks below and stops just before the save.
    if (dry) return {true, found.found, {found.found}, {}};
    target = found.found;
  }

  std::error_code ec;
  // A relative target is resolved against the current directory, because the stored path will be
  // read from other directories later.
  auto abs = fs::absolute(fs::path(target), ec);
  if (ec) return fail(ec.message());
  std::string folder = Cleaned(abs.string());
  if (CheckPath(folder) != 0) return fail("这个目录不存在或不是目录：" + folder);
  if (auto err = ProbeDirAccess(folder)) return fail(err.message());

  // The check covers searched and given folders alike and comes before the save. With no recorded
  // commit there is nothing to compare and the folder is accepted; otherwise a folder without a
  // root commit is refused, and so is one whose commit differs.
  std::string recorded = Text(*obj, "repo_root");
  if (!recorded.empty()) {
    std::string here = GitRootCommit(folder);
    if (here.empty()) {
      return fail("这个目录不是 git 仓库，没法确认它就是原来那个工作区：\n  " + folder + "\n原工作区记着一个仓库身份（" +
                  Head(recorded, 12) + "…）。选对目录，或先在那边 git init 恢复。");
    }
    if (here != recorded) {
      return fail("这个目录**不是**原来那个工作区：\n  " + folder + "\n  它的仓库身份 " + Head(here, 12) +
                  "…\n  原工作区是   " + Head(recorded, 12) + "…\n绑错目录会让 Runtime 去改另一个项目的代码，所以这里拦下来。");
    }
  }
  if (dry) return {true, folder, {folder}, {}};
  if (auto err = SaveConfigPathIn(file, folder)) return fail(err.message());
  printed = "✓ 工作区 " + Short(ws) + " 的本地路径已更新\n  " + old + "\n  → " + folder +
            "\n  工作区 id 没变：AI 员工、任务、时间线、手机上的连接全都照旧。\n";
  return {true, folder, {}, {}};
}

}  // namespace

// With --json a failure is part of the document and the returned error stays empty, so such a
// caller must look at "ok". Without it the failure is returned as an error and nothing is printed.
base::Error RunRelocate(const front::Words& words, front::Io& io) {
  bool json = std::find(words.begin(), words.end(), "--json") != words.end();
  std::string printed;
  RelocateAnswer a = Relocate(words, printed);
  if (json) {
    // ordered_json keeps insertion order, so the keys are written in the order of these
    // assignments.
    Json doc = Json::object();
    doc["candidates"] = a.candidates;
    doc["error"] = a.error;
    doc["ok"] = a.ok;
    doc["path"] = a.ok ? a.path : std::string();
    io.out << base::WriteJsonLine(doc);
    return {};
  }
  if (!a.ok) return base::Error::New(a.error);
  io.out << printed;
  return {};
}

}  // namespace workspaces
