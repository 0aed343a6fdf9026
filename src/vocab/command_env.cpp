/*
 * Turns the program part of a shell command into the file it would run, and a program path back
 * into its bare name. SearchDirs supplies the folders and LookPath walks them to the first match;
 * the functions that judge words, texts and patterns build on that answer together with
 * WorkspaceRoots. Path text follows the rules of the Os value in use, while file checks ask the
 * host. An optional LookupCache keeps answers, and its mutex is held just around reads and writes
 * of its fields, not during a search.
 */
#include "vocab/command_env.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/path_text.h"
#include "base/text.h"
#include "platform/agent_path.h"
#include "platform/file.h"
#include "vocab/config_roots.h"
#include "vocab/scope.h"
#include "vocab/shell_segments.h"
#include "vocab/stat_deadline.h"
#include "vocab/toolchain_roots.h"

namespace vocab {
namespace {

using platform::Os;

bool IsSep(char c, Os os) { return c == '/' || (os == Os::kWindows && c == '\\'); }

bool HasSep(std::string_view s, Os os) {
  for (char c : s) {
    if (IsSep(c, os)) return true;
  }
  return false;
}

// POSIX text comes back unchanged, because a backslash there is an ordinary character of a file
// name.
std::string ToNative(std::string_view s, Os os) {
  std::string out(s);
  if (os == Os::kWindows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

// Whether a POSIX-form path is already what CleanPath makes of it: no
// empty, "." or ".." elements and no trailing separator (the root alone
// aside).
bool AlreadyClean(std::string_view p, char sep) {
  if (p.empty()) return false;
  if (p.size() == 1 && p[0] == sep) return true;
  // Skipping the root separator keeps "/a" from starting with an empty element. A trailing one
  // still shows up: "/a/" gives "a" and then an empty part, so it is not clean.
  std::size_t j = p[0] == sep ? 1 : 0;
  for (;;) {
    std::size_t k = p.find(sep, j);
    std::string_view part = p.substr(j, k == std::string_view::npos ? std::string_view::npos : k - j);
    if (part.empty() || part == "." || part == "..") return false;
    if (k == std::string_view::npos) return true;
    j = k + 1;
  }
}

// On Windows "C:\x", "C:/x" and "\\server" count as absolute, but "C:x" and "\x" do not. A leading
// '/' counts on both kinds of system.
bool IsAbsPathLike(std::string_view p, Os os) {
  if (!p.empty() && p[0] == '/') return true;
  if (os != Os::kWindows) return false;
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && IsSep(p[2], os)) return true;
  return p.size() >= 2 && IsSep(p[0], os) && IsSep(p[1], os);
}

// Status through the host, bounded in time; on another system's paths it
// simply finds nothing.
bool StatIs(const std::string& path, bool* dir) {
  // On failure *dir is left as it was, so callers set it beforehand.
  StatOutcome st = StatWithDeadline(path);
  if (!st.ok) return false;
  *dir = st.info.is_dir;
  return true;
}

// Executable means here that the path exists and is not a folder.
bool IsExecutableFile(const std::string& path) {
  bool dir = false;
  return StatIs(path, &dir) && !dir;
}

// Compares cleaned text first and falls back to resolving links. Where case is ignored, the
// lowered text alone decides.
bool SamePath(std::string_view a, std::string_view b, Os os) {
  std::string ca = CleanPath(a, os), cb = CleanPath(b, os);
  if (platform::CaseInsensitivePaths(os)) return base::AsciiLower(ca) == base::AsciiLower(cb);
  if (ca == cb) return true;
  // Folders reached through links (/bin -> /usr/bin) name the same file.
  if (os != platform::HostOs()) return false;
  auto ra = platform::RealPath(ca);
  // When the first path cannot be resolved, its failed result is reused, so the second is not
  // looked up and the answer is false.
  auto rb = ra.ok() ? platform::RealPath(cb) : ra;
  return ra.ok() && rb.ok() && *ra == *rb;
}

constexpr std::string_view kExeExts[] = {".exe", ".bat", ".cmd", ".com"};

// The name as given comes first, then the Windows suffixes in table order, so "git" yields git,
// git.exe, git.bat, git.cmd and git.com. A suffix the name already ends in is not added twice.
std::vector<std::string> ExecutableNames(std::string_view name, Os os) {
  std::vector<std::string> out{std::string(name)};
  if (os != Os::kWindows) return out;
  std::string low = base::AsciiLower(name);
  for (auto e : kExeExts) {
    if (low.size() >= e.size() && low.substr(low.size() - e.size()) == e) continue;
    out.push_back(std::string(name) + std::string(e));
  }
  return out;
}

std::string TrimExecutableExt(std::string_view name, Os os) {
  if (os != Os::kWindows) return std::string(name);
  std::string low = base::AsciiLower(name);
  for (auto e : kExeExts) {
    // The strict comparison keeps a name that is nothing but ".exe" from becoming empty. One
    // suffix at most is removed: "a.cmd.exe" becomes "a.cmd".
    if (low.size() > e.size() && low.substr(low.size() - e.size()) == e) {
      return std::string(name.substr(0, name.size() - e.size()));
    }
  }
  return std::string(name);
}

}  // namespace

// In looked, an empty path records a program that was not found. have_dirs is separate from dirs
// because an empty folder list is also a valid answer.
struct LookupCache {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> looked;
  bool have_dirs = false;
  std::vector<std::string> dirs;
};

CommandEnv CommandEnv::WithLookupCache() const {
  // Copying the struct copies the shared pointer too, so a new cache is put in to start without
  // the answers of the source.
  CommandEnv e = *this;
  e.cache = std::make_shared<LookupCache>();
  return e;
}

std::vector<std::string> AndroidSDKRoots(const std::string& home) {
  std::vector<std::string> out;
  for (const char* name : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    std::string v(TrimBlank(ProcessGetenv(name)));
    // Both variables may name the same folder; the repeat stays here and ToolchainSearchDirs drops
    // it later.
    if (!v.empty()) out.push_back(v);
  }
  std::string local(TrimBlank(ProcessGetenv("LOCALAPPDATA")));
  if (!TrimBlank(home).empty() && !local.empty()) out.push_back(JoinForOS(platform::HostOs(), {local, "Android", "Sdk"}));
  return out;
}

std::vector<std::string> ToolchainSearchDirs() {
  const Os os = platform::HostOs();
  std::string home = OsUserHome();
  std::vector<std::string> cands;
  for (const auto& root : AndroidSDKRoots(home)) {
    cands.push_back(JoinForOS(os, {root, "platform-tools"}));
    cands.push_back(JoinForOS(os, {root, "emulator"}));
    cands.push_back(JoinForOS(os, {root, "cmdline-tools", "latest", "bin"}));
    cands.push_back(JoinForOS(os, {root, "tools", "bin"}));
  }
  for (const auto& root : ManagedToolchainRootsForLookup()) {
    std::error_code ec;
    std::vector<std::string> names;
    // With the error_code forms, a root that is missing or unreadable ends the loop instead of
    // throwing.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2)) names.push_back(it->path().filename().string());
    }
    // Directory iteration has no fixed order. Sorting makes the same toolchain win on every run
    // when two hold a program of the same name.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) cands.push_back(JoinForOS(os, {root, n, "bin"}));
  }
  if (!home.empty()) {
    for (const char* d : {".npm-global", ".local", "go", ".cargo"}) cands.push_back(JoinForOS(os, {home, d, "bin"}));
  }
  std::vector<std::string> out;
  for (auto& c : cands) {
    // A linear search rather than a sorted set, because the order of the folders decides which
    // program is found first.
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    bool dir = false;
    if (StatIs(c, &dir) && dir) out.push_back(std::move(c));
  }
  return out;
}

// Works on the text alone and does not follow links. "a/../../b" becomes "../b", "/.." becomes
// "/", and on Windows "C:\x\.." becomes "C:\".
std::string CleanPath(std::string_view path, Os os) {
  if (path.empty()) return ".";
  std::string p = ToNative(path, os);
  char sep = platform::PathSeparator(os);
  // Most paths checked are clean already (canonical, joined from clean
  // parts): they are returned as they are.
  if (os != Os::kWindows && AlreadyClean(p, sep)) return p;
  std::string prefix;
  std::size_t i = 0;
  if (os == Os::kWindows && p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    prefix = p.substr(0, 2);
    i = 2;
  }
  bool rooted = i < p.size() && p[i] == sep;
  std::vector<std::string> parts;
  std::size_t j = i;
  while (j <= p.size()) {
    std::size_t k = p.find(sep, j);
    if (k == std::string::npos) k = p.size();
    std::string part = p.substr(j, k - j);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // An element is removed only if it is a real name; a leading ".." of a relative path has to
      // stack up. At the root there is nothing above, so ".." vanishes.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    j = k + 1;
  }
  std::string out = prefix;
  if (rooted) out += sep;
  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (n) out += sep;
    out += parts[n];
  }
  // Nothing left means the current folder: "a/.." becomes "." and a bare "C:" becomes "C:.".
  if (out.empty() || out == prefix) out += rooted ? "" : ".";
  return out;
}

std::vector<std::string> CommandEnv::WorkspaceRoots() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](std::string_view r) {
    r = TrimBlank(r);
    // A blank root must be skipped before cleaning, since CleanPath would turn it into ".".
    if (r.empty()) return;
    std::string c = CleanPath(r, os);
    // The folded key serves for comparison alone; the first spelling given is the one returned.
    std::string key = platform::CaseInsensitivePaths(os) ? base::AsciiLower(c) : c;
    if (!seen.insert(key).second) return;
    out.push_back(std::move(c));
  };
  take(workspace_root);
  for (const auto& r : extra_roots) take(r);
  return out;
}

std::vector<std::string> CommandEnv::SearchDirs() const {
  // Folders given explicitly replace the toolchain folders and PATH altogether and bypass the
  // cache.
  if (!search_dirs.empty()) return search_dirs;
  if (cache) {
    std::lock_guard lock(cache->mu);
    if (cache->have_dirs) return cache->dirs;
  }
  std::vector<std::string> out = ToolchainSearchDirs();
  if (const char* raw = std::getenv("PATH")) {
    // The string must stay alive through the loop, because p is a view into it.
    const std::string path = platform::WithAgentPathPrefixes(raw, os);
    std::string_view p = path;
    char sep = platform::PathListSeparator(os);
    std::size_t i = 0;
    while (i <= p.size()) {
      std::size_t k = p.find(sep, i);
      if (k == std::string_view::npos) k = p.size();
      // Empty entries are kept, so "a::b" gives three items; LookPath passes over the blank one.
      out.emplace_back(p.substr(i, k - i));
      i = k + 1;
    }
  }
  if (cache) {
    // The list was built without the lock, so two threads may both do the work; the later one
    // simply overwrites the earlier.
    std::lock_guard lock(cache->mu);
    cache->have_dirs = true;
    cache->dirs = out;
  }
  return out;
}

std::string CommandEnv::LookPath(std::string_view name) const {
  // Either slash rules a name out on every system, so a path never reaches the folder search.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return {};
  }
  if (cache) {
    std::lock_guard lock(cache->mu);
    // A remembered miss is returned as "" as well, which spares a second walk through the folders.
    if (auto it = cache->looked.find(name); it != cache->looked.end()) return it->second;
  }
  std::string found;
  for (const auto& dir : SearchDirs()) {
    if (TrimBlank(dir).empty()) continue;
    // All suffixes are tried in one folder before the next, so a git.cmd in an earlier folder wins
    // over a git.exe in a later one.
    for (const auto& cand : ExecutableNames(name, os)) {
      std::string full = base::JoinPath(dir, cand, platform::PathSeparator(os));
      if (IsExecutableFile(full)) {
        found = std::move(full);
        break;
      }
    }
    if (!found.empty()) break;
  }
  if (cache) {
    std::lock_guard lock(cache->mu);
    cache->looked.emplace(std::string(name), found);
  }
  return found;
}

// An absolute path is accepted if the search for its base name leads to the same file, or if it is
// an existing file under a workspace root. A relative path must exist under one of the roots.
std::string CommandEnv::RecognizedCommandBase(std::string_view token) const {
  std::string_view t = TrimBlank(token);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  if (t.empty() || !HasSep(t, os)) return {};
  std::string native = ToNative(t, os);
  // HasSep was true and ToNative has unified the separators, so a position is always found here.
  std::size_t last = native.find_last_of(platform::PathSeparator(os));
  std::string base = TrimExecutableExt(native.substr(last + 1), os);
  if (base.empty() || base == "." || base == ".." || base == "\\") return {};
  if (IsAbsPathLike(t, os)) {
    std::string found = LookPath(base);
    if (!found.empty() && SamePath(found, native, os)) return base;
    for (const auto& root : WorkspaceRoots()) {
      if (PathUnder(root, native, os) && IsExecutableFile(native)) return base;
    }
    return {};
  }
  std::string rel = native;
  std::string dot = std::string(".") + platform::PathSeparator(os);
  // One leading "./" is dropped before joining; the path is taken relative to each workspace root,
  // not to the process's current folder.
  if (rel.compare(0, dot.size(), dot) == 0) rel = rel.substr(dot.size());
  for (const auto& root : WorkspaceRoots()) {
    if (IsExecutableFile(base::JoinPath(root, rel, platform::PathSeparator(os)))) return base;
  }
  return {};
}

std::string CommandEnv::NormalizeCommandPaths(std::string_view text) const {
  if (!HasSep(text, os)) return std::string(text);
  auto words = ShellWords(text);
  bool replaced = false;
  std::vector<std::string> out;
  out.reserve(words.size());
  for (auto w : words) {
    // Words over 512 bytes are copied through without a file check.
    if (w.size() <= 512 && HasSep(w, os)) {
      std::string b = RecognizedCommandBase(w);
      if (!b.empty()) {
        out.push_back(std::move(b));
        replaced = true;
        continue;
      }
    }
    out.emplace_back(w);
  }
  // Returning the original text keeps its spacing. Once a word is replaced, the words are joined
  // with single blanks instead.
  if (!replaced) return std::string(text);
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += ' ';
    joined += out[i];
  }
  return joined;
}

bool CommandEnv::IsSystemProgramWord(std::string_view word) const {
  // The shell removes quotes and escaping backslashes before it looks the
  // program up; anything it expands is unknown here.
  std::string w;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '$' || c == '`') return false;
    if (c == '"' || c == '\'') continue;
    if (c == '\\' && os != Os::kWindows) {
      // The escaped character is taken literally, so g\it reads as git and an escaped '$' does not
      // count as an expansion.
      if (i + 1 < word.size()) w += word[++i];
      continue;
    }
    w += c;
  }
  if (w.empty()) return true;
  if (w[0] == '~') return false;
  // A bare name is accepted without checking that such a program exists.
  if (!HasSep(w, os)) return true;
  if (!IsAbsPathLike(w, os)) return false;
  std::string native = ToNative(w, os);
  std::string base = TrimExecutableExt(native.substr(native.find_last_of(platform::PathSeparator(os)) + 1), os);
  if (base.empty()) return false;
  // This comes before the search: if a workspace folder is itself on PATH, the programs in it must
  // still count as the user's own.
  for (const auto& root : WorkspaceRoots()) {
    if (PathUnder(root, native, os)) return false;
  }
  std::string found = LookPath(base);
  return !found.empty() && SamePath(found, native, os);
}

// With git found at /usr/bin/git, "Bash(git status:*)" yields "Bash(/usr/bin/git status:*)".
// Patterns of another shape, or already absolute, add nothing.
std::vector<std::string> CommandEnv::AbsolutePathVariants(const std::vector<std::string>& patterns) const {
  std::set<std::string> have(patterns.begin(), patterns.end());
  std::vector<std::string> out;
  std::vector<std::pair<std::string, std::string>> looked;  // name -> path, once per call
  for (const auto& p : patterns) {
    std::string_view s = p;
    if (s.size() < 6 || s.substr(0, 5) != "Bash(" || s.back() != ')') continue;
    // The 6 covers the five characters of "Bash(" and the closing parenthesis.
    std::string_view body = s.substr(5, s.size() - 6);
    std::string_view suffix;
    if (body.size() >= 2 && body.substr(body.size() - 2) == ":*") {
      suffix = ":*";
      body.remove_suffix(2);
    }
    std::size_t cut = body.find_first_of(" \t");
    std::string_view prog = body.substr(0, cut);
    // rest keeps its leading blank, so the pieces can be put together again without adding one.
    std::string_view rest = cut == std::string_view::npos ? std::string_view() : body.substr(cut);
    if (prog.empty() || IsAbsPathLike(prog, os)) continue;
    std::vector<std::string> variants;
    if (!HasSep(prog, os)) {
      std::string found;
      bool cached = false;
      for (const auto& [n, v] : looked) {
        if (n == prog) {
          found = v;
          cached = true;
          break;
        }
      }
      if (!cached) {
        found = LookPath(prog);
        looked.emplace_back(std::string(prog), found);
      }
      if (!found.empty()) variants.push_back(found);
    } else {
      std::string rel = ToNative(prog, os);
      std::string dot = std::string(".") + platform::PathSeparator(os);
      if (rel.compare(0, dot.size(), dot) == 0) rel = rel.substr(dot.size());
      // A relative program may exist under several roots, and each of them gives its own variant.
      for (const auto& root : WorkspaceRoots()) {
        std::string full = base::JoinPath(root, rel, platform::PathSeparator(os));
        if (IsExecutableFile(full)) variants.push_back(full);
      }
    }
    for (const auto& v : variants) {
      std::string form = "Bash(" + v + std::string(rest) + std::string(suffix) + ")";
      // Inserting into have also stops repeats among the new forms, not just those already in
      // patterns.
      if (have.insert(form).second) out.push_back(std::move(form));
    }
  }
  return out;
}

}  // namespace vocab
