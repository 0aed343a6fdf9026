/*
 * Decides whether paths, given alone or inside a shell command, lie in a task's workspace, and
 * which places outside it may still be touched. Paths pass through CanonicalPathIn, which expands
 * "~", adds a base folder and follows links, and are compared with a root that NewScope stored in
 * the same form. DecidePathInScopeGranted turns that into a verdict by ordered checks, while
 * OutOfScopePaths cuts a command into tokens and reports those neither inside nor neutral. Paths
 * of another system than the host are judged by text alone. The replaceable temporary trees are
 * shared state behind a mutex.
 */
#include "vocab/scope.h"
#include "vocab/scope_each.h"


#include <climits>
#include <cstdlib>

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/dir_list.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "vocab/command_env.h"
#include "vocab/config_roots.h"
#include "vocab/credential_roots.h"
#include "vocab/runtime_state_dirs.h"
#include "vocab/shell_segments.h"
#include "vocab/win_path.h"

namespace vocab {
namespace {

using platform::Os;

// Plain ASCII ranges, so the answer does not depend on the process locale as that of std::isalpha
// does.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

std::string Replace(std::string_view s, char from, char to) {
  std::string out(s);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// Relative to the home folder. An entry covers itself and what lies below it, so ".local/share"
// does not open ".local" as a whole.
constexpr std::string_view kRuntimeStateTrees[] = {
    ".claude", ".codex", ".gemini", ".qwen", ".kimi", ".mimocode", ".kimi-code", ".opencode",
    ".codebuddy", ".pi", ".omp", ".agy", ".antigravity", ".marrowbay", ".config", ".cache", ".npm",
    ".local/state", ".local/share", ".gradle", ".m2", ".sbt", ".ivy2", ".android", ".cargo", ".rustup",
    ".nvm", ".pyenv", ".bun", ".deno", ".yarn", ".nuget", ".cocoapods", ".pub-cache", "go/pkg/mod",
    ".asdf", ".rbenv", ".nodenv", ".goenv", ".jenv", ".plenv", ".sdkman", ".volta", ".fnm", ".rvm",
    "Library/Caches", "Library/Application Support", "Library/Developer/Xcode/DerivedData"};

// Matched as plain prefixes. The closing slash keeps "/etcetera" from passing as "/etc/", and it
// also means that "/etc" by itself does not match.
constexpr std::string_view kNeutralUnix[] = {"/dev/", "/proc/", "/sys/", "/bin/", "/sbin/", "/usr/", "/opt/",
                                             "/etc/", "/System/", "/Library/", "/Applications/",
                                             "/private/etc/", "/private/var/", "/var/"};
// Must stay in lower case with backslashes, because IsNeutralWindowsPath brings its input to that
// form before it compares prefixes.
constexpr std::string_view kNeutralWindows[] = {"c:\\windows\\", "c:\\program files\\",
                                                "c:\\program files (x86)\\"};

bool HostIsWindows() { return platform::HostOs() == Os::kWindows; }

// The home folder, cleaned, its links resolved (the cleaned form when that
// fails); "" when unknown.
std::string ResolvedHome() {
  std::string home = OsUserHome();
  if (home.empty()) return {};
  if (HostIsWindows()) return ResolveRealPath(home, true);
  std::string c = CleanPath(home, Os::kLinux);
  return platform::RealPath(c).value_or(c);
}

// A canonical path of this system is `dir` or lies below it.
bool EqualOrBelowSep(std::string_view p, std::string_view dir) {
  if (HostIsWindows()) return WinPathUnder(dir, p);
  // The character after the prefix must be a separator, so "/a/bc" is not taken to lie below
  // "/a/b".
  return p == dir || (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/');
}

std::string HomeJoin(std::string_view home, std::string_view rel) {
  if (HostIsWindows()) return WinFullPath(rel, home);
  return CleanPath(std::string(home) + "/" + std::string(rel), Os::kLinux);
}

}  // namespace

std::span<const std::string_view> RuntimeStateTrees() { return kRuntimeStateTrees; }

std::string OsUserHome() {
  // The platform's answer wins. A failure or a blank answer falls through to HOME, and the result
  // is "" when that is unset too.
  if (auto h = platform::HomeDir(); h.ok()) {
    std::string_view t = TrimBlank(*h);
    if (!t.empty()) return std::string(t);
  }
  const char* env = std::getenv("HOME");
  return env ? std::string(TrimBlank(env)) : std::string();
}

// On systems other than Windows a rel that starts with "/" still lands below base: "/a" and "/b"
// are joined as "/a//b" before cleaning. On Windows an absolute path on either side hands the work
// to WinFullPath instead.
std::string JoinFor(Os os, std::string_view base, std::string_view rel) {
  if (os == Os::kWindows) {
    if (WinFormOf(base) == WinPathForm::kAbsolute || WinFormOf(rel) == WinPathForm::kAbsolute) {
      return WinFullPath(rel, base);
    }
    if (base.empty()) return CleanPath(rel, os);
    return CleanPath(std::string(base) + "\\" + std::string(rel), os);
  }
  if (base.empty()) return CleanPath(rel, os);
  if (rel.empty()) return CleanPath(base, os);
  return CleanPath(std::string(base) + "/" + std::string(rel), os);
}

// Judges spelling alone and ignores the system, so a Windows path is noticed on Linux as well.
// "C:\x", "c:/x", "\x" and "a\..\b" count; "C:x" does not, since the third character must be a
// separator.
bool WinPathTokenish(std::string_view s) {
  if (s.find("..\\") != std::string_view::npos) return true;
  if (!s.empty() && s[0] == '\\') return true;
  return s.size() >= 3 && IsAsciiLetter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

// Narrower than WinPathTokenish: a single leading backslash or a "..\" is not enough. It takes two
// leading backslashes or a drive letter, a colon and a separator.
bool WinAbsPathShaped(std::string_view s) {
  s = TrimBlank(s);
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') return true;
  return s.size() >= 3 && IsAsciiLetter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

// One Windows-shaped path is enough to have both read by Windows rules, whatever the system.
bool WinStylePath(Os os, std::string_view a, std::string_view b) {
  return os == Os::kWindows || WinPathTokenish(a) || WinPathTokenish(b);
}

// Compares text without touching the disk, so links must have been resolved before if they matter.
// An empty path or one that cleans to "." is under nothing and holds nothing.
bool PathUnderFold(std::string_view root, std::string_view path, bool fold, Os os) {
  root = TrimBlank(root);
  path = TrimBlank(path);
  if (root.empty() || path.empty()) return false;
  std::string r(root), p(path);
  if (WinStylePath(os, root, path)) {
    // Windows names compare without case; a case-sensitive folder there is
    // the rare exception, and reading it as insensitive only widens
    // "outside".
    if (fold) return WinPathUnder(r, p);
    // Without folding, Windows-style paths go through the slash comparison below, so both sides
    // need the same separator first.
    r = Replace(r, '\\', '/');
    p = Replace(p, '\\', '/');
  }
  r = CleanPath(r, Os::kLinux);
  p = CleanPath(p, Os::kLinux);
  if (r.empty() || r == "." || p.empty() || p == ".") return false;
  if (fold) {
    r = AsciiLower(r);
    p = AsciiLower(p);
  }
  if (r == p) return true;
  // The slash is added before the prefix test: root "/w/app" becomes "/w/app/", which "/w/app2/x"
  // does not start with. The root "/" already ends in one and must not get a second.
  if (r.back() != '/') r += '/';
  return p.starts_with(r);
}

bool PathUnder(std::string_view root, std::string_view path, Os os) {
  // Case is ignored on macOS and Windows. On Linux it counts, unless one of the two paths has a
  // Windows shape.
  bool fold = WinStylePath(os, root, path) || os == Os::kDarwin || os == Os::kWindows;
  return PathUnderFold(root, path, fold, os);
}

std::string CanonicalPath(std::string_view path) { return CanonicalPathIn(path, {}, platform::HostOs()); }

// Gives the form that Scope::root and the path tests compare. For the host the disk is consulted
// and links are followed, the last element included; for another system the text is cleaned and
// nothing is looked up. A blank path gives "", which callers treat as no path.
std::string CanonicalPathIn(std::string_view path, std::string_view base, Os os) {
  std::string_view t = TrimBlank(path);
  if (t.empty()) return {};
  std::string p(t);
  if (p[0] == '~') {
    std::string home = OsUserHome();
    // "~/x" becomes the home folder, "/" and "/x"; the doubled slash does no harm, since empty
    // elements are dropped later. With no known home the "~" stays and is read as an ordinary
    // name.
    if (!home.empty()) p = home + (p.size() > 1 ? "/" + p.substr(1) : std::string());
  }
  if (os == Os::kWindows) return CanonicalWindowsPath(p, base, os, true);
  if (os != platform::HostOs()) {
    // Another system's path: its rules are followed lexically only.
    if (p[0] != '/' && !base.empty()) p = std::string(base) + platform::PathSeparator(os) + p;
    return CleanPath(p, os);
  }
  if (p[0] != '/') {
    std::string dir(TrimBlank(base));
    // A relative path with no base is taken from the process's current folder, so the result then
    // depends on where the process runs.
    if (dir.empty()) {
      if (auto cwd = platform::CurrentDir(); cwd.ok()) dir = *cwd;
    }
    if (!dir.empty()) p = dir + "/" + p;
  }
  // Still relative when the current folder could not be read. It is then cleaned only, since
  // ResolveRealPath would read it as starting at "/".
  if (p.empty() || p[0] != '/') return CleanPath(p, Os::kLinux);
  return ResolveRealPath(p, true);
}

std::string CanonicalWindowsPath(std::string_view path, std::string_view base, Os os, bool follow_last) {
  std::string b(TrimBlank(base));
  // The current folder is a sensible base only when os is the host; for another system a relative
  // path is left to WinFullPath with an empty base.
  if (b.empty() && os == platform::HostOs()) b = platform::CurrentDir().value_or("");
  std::string full = WinFullPath(path, b);
  // The disk is asked only about an absolute path of this system; anything else stays in its
  // lexical form.
  if (os != platform::HostOs() || WinFormOf(full) != WinPathForm::kAbsolute) return full;
  return ResolveRealPath(full, follow_last);
}

// The views point into `path`, which must outlive them. Empty elements vanish, so "/a//b/" gives
// "a" and "b", while "." and ".." are kept for the caller to apply.
std::vector<std::string_view> PathElements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

namespace {

// Where an element-by-element resolution stands: the real path so far and
// whether an element was missing (the rest is then joined as written).
struct RealWalk {
  std::string out;  // "" is "/"
  bool missing = false;
  // Links followed so far. The bound in Advance uses it to end a loop of links.
  int links = 0;
};

// Pushed in reverse, so the back of the vector is the next element to take: "/a/b" is stored as
// "b", "a". A link target pushed later therefore comes before what was still waiting.
void PushElements(std::vector<std::string>* todo, std::string_view path) {
  auto parts = PathElements(path);
  todo->insert(todo->end(), parts.rbegin(), parts.rend());
}

// Element by element as the kernel does: a symbolic link is replaced by its
// target before a later ".." is applied, so "link/.." is the link target's
// parent. Past the first missing element the rest is joined lexically.
void Advance(RealWalk* w, std::vector<std::string>* todo, bool follow_last) {
  while (!todo->empty()) {
    std::string part = std::move(todo->back());
    todo->pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // Drops the last element: "/a/b" becomes "/a", and "/a" becomes "", which stands for "/". At
      // the root there is no slash to find and the path stays there.
      std::size_t cut = w->out.find_last_of('/');
      w->out = cut == std::string::npos ? std::string() : w->out.substr(0, cut);
      continue;
    }
    std::string next = w->out + "/" + part;
    if (w->missing || (todo->empty() && !follow_last)) {
      w->out = std::move(next);
      continue;
    }
    auto st = platform::StatPath(next, platform::Follow::kNoLinks);
    // Every failed lookup counts as missing, not just an absent name; the rest is then joined as
    // text.
    if (!st.ok()) {
      w->missing = true;
      w->out = std::move(next);
      continue;
    }
    if (st->kind != platform::EntryKind::kLink) {
      w->out = std::move(next);
      continue;
    }
    auto target = platform::ReadLink(next);
    // The count rises only for a target that could be read. The 41st link ends the following, so
    // two links that point at each other cannot keep the loop running.
    if (!target.ok() || target->empty() || ++w->links > 40) {
      w->missing = true;
      w->out = std::move(next);
      continue;
    }
    // An absolute target starts again at "/". A relative one goes on from the folder that holds
    // the link, which is why w->out has not yet taken up the link's own name.
    if ((*target)[0] == '/') w->out.clear();
    PushElements(todo, *target);
  }
}

}  // namespace

namespace {

std::string WinAppend(std::string dir, std::string_view name) {
  // A root such as "C:\" already ends in a backslash and must not get another; an empty dir gets
  // none in front of the name.
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  dir.append(name);
  return dir;
}

// The Windows form: the path is cleaned lexically first (Windows itself
// takes ".." before it opens anything), then its deepest existing folder is
// asked for its final path (links and junctions followed, short names made
// long). A link that leads nowhere yet is followed by its text, since a file
// written through it is made at its target.
std::string ResolveRealWindowsPath(std::string_view absolute, bool follow_last, int links) {
  std::string full = WinFullPath(absolute);
  const std::size_t root_len = WinRootLength(full);
  // Without a root there is nothing to look up from, so the lexical form is the answer.
  if (root_len == 0) return full;
  const std::string root = full.substr(0, root_len);
  // PathElements splits at "/" only, so the part below the root is turned to that separator first.
  const std::string below = Replace(std::string_view(full).substr(root_len), '\\', '/');
  std::vector<std::string> elements;
  for (auto e : PathElements(below)) elements.emplace_back(e);
  std::string last;
  // The last element is set aside before any lookup, so that a link there keeps its own name; it
  // is put back at the end.
  if (!follow_last && !elements.empty()) {
    last = std::move(elements.back());
    elements.pop_back();
  }
  std::size_t n = elements.size();
  std::string real;
  // Tries the longest path first and drops one element at a time. For a, b, c under the root it
  // asks for a\b\c, then a\b, then a, then the root itself. Afterwards `real` stands for the first
  // n elements.
  for (;; --n) {
    std::string head = root;
    for (std::size_t i = 0; i < n; ++i) head = WinAppend(std::move(head), elements[i]);
    if (auto r = platform::RealPath(head); r.ok()) {
      real = *r;
      break;
    }
    if (n == 0) {
      // Not even the root could be resolved, as with a drive that is absent; its text is used so
      // that the loop ends with a usable path.
      real = root;
      break;
    }
  }
  // elements[n] is the first one that did not resolve. It may be a link with a target that does
  // not exist yet; the limit of 40 ends chains that lead back to themselves.
  if (n < elements.size() && links < 40) {
    const std::string next = WinAppend(real, elements[n]);
    auto st = platform::StatPath(next, platform::Follow::kNoLinks);
    std::string target;
    if (st.ok() && st->kind == platform::EntryKind::kLink) target = platform::ReadLink(next).value_or("");
    if (!target.empty()) {
      // A relative target is taken from the folder that holds the link. The untouched elements
      // after it are then added, and the set-aside last one too, because the recursive call splits
      // it off again.
      std::string rest = WinFullPath(target, real);
      for (std::size_t i = n + 1; i < elements.size(); ++i) rest = WinAppend(std::move(rest), elements[i]);
      if (!last.empty()) rest = WinAppend(std::move(rest), last);
      return ResolveRealWindowsPath(rest, follow_last, links + 1);
    }
  }
  for (std::size_t i = n; i < elements.size(); ++i) real = WinAppend(std::move(real), elements[i]);
  if (!last.empty()) real = WinAppend(std::move(real), last);
  return real;
}

}  // namespace

// Expects an absolute path: the leading slash is dropped with the empty elements, so "a/b" would
// be resolved as "/a/b". Missing elements are no error, and a path yet to be created resolves as
// far as it exists.
std::string ResolveRealPath(std::string_view absolute, bool follow_last) {
  if (HostIsWindows()) return ResolveRealWindowsPath(absolute, follow_last, 0);
  std::vector<std::string> todo;
  PushElements(&todo, absolute);
  RealWalk w;
  Advance(&w, &todo, follow_last);
  return w.out.empty() ? "/" : w.out;
}

// Gives what ResolveRealPath gives with the last link followed, but walks each folder once and
// afterwards looks at the name alone. Folder results are not refreshed, so a link changed later
// goes unnoticed; keep one cache for one short batch, as ContainsEach does.
std::string RealPathCache::Resolve(std::string_view absolute) {
  const std::size_t slash = absolute.rfind('/');
  if (HostIsWindows() || absolute.empty() || absolute[0] != '/' || slash == std::string_view::npos) {
    return ResolveRealPath(absolute, true);
  }
  const std::string_view name = absolute.substr(slash + 1);
  // A name that is empty, "." or ".." is not an entry that can be appended to the resolved folder,
  // so the full walk takes these: "/a/link/.." must apply the ".." to the link's target.
  if (name.empty() || name == "." || name == "..") return ResolveRealPath(absolute, true);
  const std::string_view folder = absolute.substr(0, slash);
  // Paths of one folder mostly come one after another.
  Entry* at = last_ != nullptr && last_->first == folder ? last_ : nullptr;
  if (at == nullptr) {
    auto found = folders_.find(std::string(folder));
    if (found != folders_.end()) at = &*found;
  }
  if (at == nullptr) {
    // The folder's own last element is followed: in the whole path a name
    // comes after it.
    std::vector<std::string> todo;
    PushElements(&todo, folder);
    RealWalk w;
    Advance(&w, &todo, true);
    Folder f;
    f.out = std::move(w.out);
    f.missing = w.missing;
    // Reading a whole folder pays off only when many of its names are asked for. If it cannot be
    // opened or listed, `listed` stays false and names are looked at one by one.
    if (!f.missing && busy_.count(std::string(folder))) {
      // One listing tells every name's type; a name it does not show is
      // not there, as a look at it would find.
      std::vector<platform::DirEntry> entries;
      auto dir = platform::OpenDir::Open(f.out.empty() ? "/" : f.out, platform::Follow::kLinks);
      if (dir.ok() && !dir->List(&entries)) {
        f.listed = true;
        for (const auto& e : entries) {
          // Only links need a further look; a listed name of another kind is already its own real
          // path.
          if (e.kind == platform::EntryKind::kLink) f.unsure.insert(e.name);
        }
      }
    }
    at = &*folders_.emplace(std::string(folder), std::move(f)).first;
  }
  last_ = at;
  const Folder& f = at->second;
  std::string next = f.out + "/" + std::string(name);
  // Same rule as in Advance: below a missing folder the name is joined as written.
  if (f.missing) return next;
  if (f.listed && (f.unsure.empty() || !f.unsure.count(std::string(name)))) return next;
  auto st = platform::StatPath(next, platform::Follow::kNoLinks);
  if (!st.ok() || st->kind != platform::EntryKind::kLink) return next;
  // A link: followed from the start, its count of links included.
  return ResolveRealPath(absolute, true);
}

// Call it before Resolve, since a folder that is already cached is not listed afterwards. The
// folder is the text before the last slash, so two spellings of one folder count apart. The map's
// views point into `paths`.
void RealPathCache::ListBusyFolders(const std::vector<std::string>& paths, std::size_t at_least) {
  std::unordered_map<std::string_view, std::size_t> count;
  for (const auto& path : paths) {
    std::string_view t = TrimBlank(path);
    const std::size_t slash = t.rfind('/');
    if (t.empty() || t[0] != '/' || slash == std::string_view::npos) continue;
    // Testing for equality adds the folder once, at the moment the count arrives: with at_least 8,
    // the eighth path under "/w/src" marks it.
    if (++count[t.substr(0, slash)] == at_least) busy_.insert(std::string(t.substr(0, slash)));
  }
}

// A blank root means that the boundary is unknown. Contains then answers false, but
// OutOfScopePaths reports nothing and TempOpen no longer protects neighbouring workspaces, so
// callers need to ask this first.
bool Scope::Known() const { return !TrimBlank(root).empty(); }

bool Scope::Contains(std::string_view path) const {
  if (TrimBlank(root).empty()) return false;
  // A Windows root on another system cannot be resolved here: CanonicalPathIn would put "C:\w\a"
  // below the current folder. Both sides are compared as text instead, without case.
  if (os != Os::kWindows && WinPathTokenish(root) && WinAbsPathShaped(path)) {
    return PathUnderFold(root, path, true, os);
  }
  std::string c = CanonicalPathIn(path, {}, os);
  if (c.empty()) return false;
  // The root itself counts as inside. PathUnder then covers what lies below it and, where case is
  // folded, other spellings of it.
  if (c == root) return true;
  return PathUnder(root, c, os);
}

// Answers as Scope::Contains does for each path, with out[i] belonging to paths[i]. The two must
// change together; the difference is the shared folder cache.
std::vector<bool> ContainsEach(const Scope& scope, const std::vector<std::string>& paths) {
  const std::string& root = scope.root;
  const Os os = scope.os;
  std::vector<bool> out;
  out.reserve(paths.size());
  if (TrimBlank(root).empty()) {
    out.assign(paths.size(), false);
    return out;
  }
  const bool tokenish = os != Os::kWindows && WinPathTokenish(root);
  RealPathCache real;
  // A folder with many of the paths is read once rather than each name in
  // it looked at.
  constexpr std::size_t kListedFrom = 8;
  // The cache reads this machine's disk, so it is of use only when the scope is for the host.
  if (os == platform::HostOs()) real.ListBusyFolders(paths, kListedFrom);
  for (const auto& path : paths) {
    if (tokenish && WinAbsPathShaped(path)) {
      out.push_back(PathUnderFold(root, path, true, os));
      continue;
    }
    // An absolute path of this system is what CanonicalPathIn resolves as
    // it stands; any other goes the one-path way.
    std::string_view t = TrimBlank(path);
    std::string c = os == platform::HostOs() && os != Os::kWindows && !t.empty() && t[0] == '/'
                        ? real.Resolve(t)
                        : CanonicalPathIn(path, {}, os);
    out.push_back(!c.empty() && (c == root || PathUnder(root, c, os)));
  }
  return out;
}

bool Scope::SystemTargetAllowed(std::string_view target) const {
  // Names are compared whole, without case or outer blanks; a prefix of a listed target is not
  // enough.
  std::string t = AsciiLower(TrimBlank(target));
  for (const auto& s : system_targets) {
    if (AsciiLower(TrimBlank(s)) == t) return true;
  }
  return false;
}

bool Scope::SystemPathAllowed(std::string_view path) const {
  std::string c = CanonicalPathIn(path, {}, os);
  if (c.empty()) return false;
  std::vector<std::string> trees =
      !system_paths.empty() ? system_paths : DefaultSystemPaths(os, OsUserHome(), ProcessGetenv);
  for (const auto& tree : trees) {
    std::string_view t = TrimBlank(tree);
    if (t.empty()) continue;
    bool abs = t[0] == '/' || (os == Os::kWindows && WinAbsPathShaped(t));
    // A relative entry such as "nginx" would otherwise be resolved against the current folder and
    // open whatever lies there.
    if (!abs && !WinPathTokenish(t)) continue;
    std::string ct = CanonicalPathIn(t, {}, os);
    if (ct.empty()) continue;
    if (c == ct || PathUnder(ct, c, os)) return true;
  }
  return false;
}

// Tells "/c" or "/out:x" from a path on Windows. Without a colon a switch name has up to 3 letters
// or digits, with one up to 8 before it. "/home" is too long and "/a/b" holds a slash, so both
// stay paths.
bool WinSwitchToken(Os os, std::string_view token) {
  if (os != Os::kWindows || token.size() < 2 || token[0] != '/') return false;
  std::string_view name = token.substr(1);
  std::size_t colon = name.find(':');
  std::size_t limit = 3;
  if (colon != std::string_view::npos) {
    name = name.substr(0, colon);
    limit = 8;
  }
  if (name.empty() || name.size() > limit) return false;
  for (char c : name) {
    if (!IsAsciiAlnum(c)) return false;
  }
  // Three-letter names are ambiguous; the usual top-level folders are read as paths, so "/tmp" is
  // kept while "/all" is a switch.
  if (name.size() == 3) {
    static constexpr std::string_view kDirs[] = {"bin", "dev", "etc", "lib", "mnt", "opt",
                                                 "run", "srv", "sys", "tmp", "usr", "var"};
    std::string low = AsciiLower(name);
    for (auto d : kDirs) {
      if (low == d) return false;
    }
  }
  return true;
}

// Splits at blanks, quotes, "=", redirections and command separators, so "--out=/x/y" and ">/x/y"
// both yield "/x/y". Tokens keep their spelling and order, repeats included; OutOfScopePaths
// resolves them and removes the repeats.
std::vector<std::string> ShellPathTokens(std::string_view command, Os os) {
  std::vector<std::string> out;
  auto split = [](char c) {
    return c == '\t' || c == '\n' || c == ' ' || c == '"' || c == '&' || c == '\'' || c == ';' || c == '<' ||
           c == '=' || c == '>' || c == '|';
  };
  std::size_t i = 0;
  while (i <= command.size()) {
    std::size_t j = i;
    while (j < command.size() && !split(command[j])) ++j;
    std::string_view piece = TrimBlank(command.substr(i, j - i));
    // Closing punctuation is peeled one character at a time, then the opening brackets: "(/a/b),"
    // ends as "/a/b".
    while (!piece.empty() && std::string_view(",:)]}").find(piece.back()) != std::string_view::npos) {
      piece.remove_suffix(1);
    }
    while (!piece.empty() && std::string_view("([{").find(piece.front()) != std::string_view::npos) {
      piece.remove_prefix(1);
    }
    // The minimum length of 2 leaves out a bare "/". A relative path is taken up when it holds
    // "../", while one like "src/x" is not reported.
    if (piece.size() >= 2 && !WinSwitchToken(os, piece) &&
        (piece[0] == '/' || piece.starts_with("~/") || piece.find("../") != std::string_view::npos ||
         WinPathTokenish(piece))) {
      out.emplace_back(piece);
    }
    i = j + 1;
  }
  return out;
}

// Accepts Unix and Windows spellings by bringing them to one form: "/dev/null" becomes "\dev\null"
// and "\\.\NUL" becomes "nul". The whole text must match, so "nul.txt" is an ordinary file.
bool IsNullDevicePath(std::string_view p) {
  std::string s = Replace(AsciiLower(TrimBlank(p)), '/', '\\');
  if (s.empty()) return false;
  if (s.starts_with("\\\\.\\") || s.starts_with("\\\\?\\")) s = s.substr(4);
  // Comes after the device prefix is cut, so "\\?\C:\dev\null" loses both the prefix and the drive
  // and still matches.
  if (s.size() >= 3 && IsAsciiLetter(s[0]) && s[1] == ':' && s[2] == '\\') s = s.substr(2);
  static constexpr std::string_view kNames[] = {"\\dev\\null", "\\dev\\tty", "\\dev\\stderr", "\\dev\\stdout",
                                                "nul", "con", "prn", "aux"};
  for (auto n : kNames) {
    if (s == n) return true;
  }
  // The numbered ports, com1 to com9 and lpt1 to lpt9; "com0" and "com10" are not among them.
  return s.size() == 4 && (s.starts_with("com") || s.starts_with("lpt")) && s[3] >= '1' && s[3] <= '9';
}

bool IsNeutralWindowsPath(std::string_view p) {
  if (IsNullDevicePath(p)) return true;
  std::string s = Replace(AsciiLower(TrimBlank(p)), '/', '\\');
  for (auto n : kNeutralWindows) {
    if (s.starts_with(n)) return true;
  }
  return false;
}

namespace {
// Guards the value behind TempOverride; the setter and TemporaryTrees both hold it while they
// touch that value.
std::mutex temp_mu;
std::optional<std::vector<std::string>>& TempOverride() {
  // Never deleted, so the value is still there for code that runs while static objects are
  // destroyed.
  static auto* v = new std::optional<std::vector<std::string>>;
  return *v;
}
}  // namespace

// nullopt brings the fixed trees back. An empty list does the same, because TemporaryTrees takes
// no trees as no override.
void SetTemporaryTreesForTest(std::optional<std::vector<std::string>> trees) {
  std::lock_guard lock(temp_mu);
  TempOverride() = std::move(trees);
}

namespace {
// The fixed temporary trees and `run_temp`, or this process's system
// temporary folder when it is nullopt. Trees set for a test replace the
// fixed ones and this process's folder.
std::vector<std::string> TemporaryTrees(const std::optional<std::string>& run_temp) {
  std::vector<std::string> trees;
  {
    std::lock_guard lock(temp_mu);
    // Copied under the lock, so that the path lookups below run without holding it.
    if (TempOverride()) trees = *TempOverride();
  }
  const bool fixed = trees.empty();
  // On Windows a "tmp" folder of the drive is a folder like any other.
  if (fixed && !HostIsWindows()) trees = {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"};
  std::string extra;
  // A run_temp that is set but blank adds nothing and does not fall back to this process's folder.
  // One with a value is added even beside trees set for a test.
  if (run_temp) extra = TrimBlank(*run_temp).empty() ? std::string() : CanonicalPath(*run_temp);
  else if (fixed) extra = CanonicalPath(platform::TempDir());
  if (!extra.empty()) trees.push_back(std::move(extra));
  return trees;
}
}  // namespace

// `p` is compared as given, so pass a canonical path, as IsNeutralSystemPath does.
bool IsTempPath(std::string_view p) {
  if (p.empty()) return false;
  for (const auto& t : TemporaryTrees(std::nullopt)) {
    if (p == t || PathUnder(t, p)) return true;
  }
  return false;
}

// Takes a canonical path. With the root "/tmp/w1", the tree "/tmp" does not open "/tmp/w2/x", as
// it holds the workspace too. A temp_dir of "/tmp/run7" still opens "/tmp/run7/x", because the
// loop goes on to the next tree. On another system the answer is false, since the trees are this
// machine's.
bool Scope::TempOpen(std::string_view c) const {
  if (c.empty() || os != platform::HostOs()) return false;
  for (const auto& t : TemporaryTrees(temp_dir)) {
    if (!(c == t || PathUnder(t, c))) continue;
    // A tree that holds this workspace holds the paths beside and above it,
    // where other workspaces may lie as well.
    if (!Known() || !(root == t || PathUnder(t, root))) return true;
  }
  return false;
}

// The home folder is resolved first because callers pass canonical paths; a home reached through a
// link would otherwise not match. PathUnder is used here, so case is ignored on macOS.
bool IsLaunchdRegistryPath(std::string_view p) {
  std::string home = ResolvedHome();
  if (home.empty()) return false;
  for (auto rel : {"Library/LaunchAgents", "Library/LaunchDaemons"}) {
    std::string d = HomeJoin(home, rel);
    if (p == d || PathUnder(d, p)) return true;
  }
  return false;
}

// Covers two subfolders only; other files directly in ".docker" are not matched.
bool IsDockerClientStatePath(std::string_view p) {
  std::string home = ResolvedHome();
  if (home.empty()) return false;
  for (auto rel : {".docker/cli-plugins", ".docker/contexts"}) {
    if (EqualOrBelowSep(p, HomeJoin(home, rel))) return true;
  }
  return false;
}

bool IsRuntimeStateDirPath(std::string_view p) {
  std::string home = ResolvedHome();
  // Needed because HomeJoin with an empty home would give "/.claude", a folder at the root of the
  // disk.
  if (home.empty()) return false;
  for (auto rel : kRuntimeStateTrees) {
    if (!EqualOrBelowSep(p, HomeJoin(home, rel))) continue;
    // The first matching tree settles it, as this answer depends on `p` alone. Credentials kept
    // inside a state tree are excluded.
    return !UnderCredentialDenyRoot(p);
  }
  return false;
}

// The narrow counterpart of IsRuntimeStateDirPath, used for writes: it covers the folders of the
// given kind, not the state of every Runtime, and leaves credentials out in the same way.
bool IsOwnRuntimeStatePath(std::string_view p, std::string_view kind) {
  std::string home = ResolvedHome();
  if (home.empty()) return false;
  for (const auto& rel : RuntimeOwnStateFolders(kind)) {
    if (EqualOrBelowSep(p, HomeJoin(home, rel))) return !UnderCredentialDenyRoot(p);
  }
  return false;
}

bool IsOwnAccountingPath(std::string_view p, const std::optional<std::string>& gate_root) {
  // Without a gate_root this process's own one is used; a gate_root that is set but blank means
  // none, and nothing matches.
  std::string gate = gate_root ? *gate_root : MarrowBayGateRootFor(OsUserHome(), ProcessGetenv);
  if (TrimBlank(gate).empty()) return false;
  std::string g = CanonicalPath(gate);
  // `p` must lie strictly below the gate folder. The length test also makes sure that the substr
  // that follows starts inside `p` and leaves at least one character.
  if (g.empty() || p.size() <= g.size() + 1 || p == g || !EqualOrBelowSep(p, g)) return false;
  std::string_view below = p.substr(g.size() + 1);
  // Looks at the first element below the gate: with "/g" as the gate, "/g/t-42/log" leaves
  // "t-42/log" and matches, while "/g/other" does not.
  return below.starts_with("t-") || below.starts_with("tj-");
}

bool IsAgentStatePath(std::string_view p, const std::optional<std::string>& gate_root) {
  if (p.empty()) return false;
  std::vector<std::string> roots = {MarrowBayConfigRoot(), MarrowBayProtectedRoot(), MarrowBayGateRoot()};
  // Added to this process's own roots, unlike in IsOwnAccountingPath, where it replaces the
  // default.
  if (gate_root) roots.push_back(*gate_root);
  for (const auto& root : roots) {
    if (TrimBlank(root).empty()) continue;
    std::string r = CanonicalPath(root);
    // The test for empty matters: EqualOrBelowSep with an empty dir would hold for any path that
    // starts with "/".
    if (!r.empty() && EqualOrBelowSep(p, r)) return true;
  }
  return false;
}

bool IsNeutralSystemPath(std::string_view p, Os os) {
  std::string c = CanonicalPathIn(p, {}, os);
  if (c.empty()) return false;
  if (c == "/") return true;
  for (auto n : kNeutralUnix) {
    if (c.starts_with(n)) return true;
  }
  // The spelling is tested beside the canonical form, because on another host "C:\Windows\x" is
  // resolved below the current folder and would no longer show its drive.
  if (IsNeutralWindowsPath(p) || IsNeutralWindowsPath(c)) return true;
  // The remaining checks use this machine's home and temporary folders, which say nothing about
  // another system's paths.
  if (os != platform::HostOs()) return false;
  return IsTempPath(c) || IsLaunchdRegistryPath(c) || IsRuntimeStateDirPath(c) || IsOwnAccountingPath(c, std::nullopt) ||
         IsDockerClientStatePath(c);
}

// Reads are given more room than writes. Both may use null devices, open temporary folders and the
// accounting entries; system folders and other Runtimes' state are for reading alone, and a write
// reaches the state of its own runtime_kind only.
bool Scope::NeutralPath(std::string_view p, bool writes, std::string_view runtime_kind) const {
  if (IsNullDevicePath(p)) return true;
  std::string c = CanonicalPathIn(p, {}, os);
  if (c.empty()) return false;
  if (IsNullDevicePath(c)) return true;
  if (!writes) {
    if (c == "/") return true;
    for (auto n : kNeutralUnix) {
      if (c.starts_with(n)) return true;
    }
    if (IsNeutralWindowsPath(p) || IsNeutralWindowsPath(c)) return true;
  }
  if (os != platform::HostOs()) return false;
  if (TempOpen(c) || IsOwnAccountingPath(c, gate_root)) return true;
  if (writes) return IsOwnRuntimeStatePath(c, runtime_kind);
  return IsRuntimeStateDirPath(c) || IsLaunchdRegistryPath(c) || IsDockerClientStatePath(c);
}

std::vector<std::string> Scope::OutOfScopePaths(std::string_view command, std::string_view work_dir,
                                                bool writes, std::string_view runtime_kind) const {
  std::vector<std::string> out;
  // An empty result therefore also means an unknown boundary, not just that nothing lies outside.
  if (!Known()) return out;
  std::set<std::string> seen;
  for (auto& tok : ShellPathTokens(command, os)) {
    // Relative tokens start at the command's folder: in "/w/app/src", "../../x" becomes "/w/x".
    std::string c = CanonicalPathIn(tok, work_dir, os);
    if (c.empty()) continue;
    // The same rule as Scope::Contains, repeated here because the path has to be resolved against
    // work_dir.
    bool inside = os != Os::kWindows && WinPathTokenish(root) && WinAbsPathShaped(tok)
                      ? PathUnderFold(root, tok, true, os)
                      : (c == root || PathUnder(root, c, os));
    if (inside) continue;
    // A write is judged by its resolved path, since NeutralPath resolves with no base of its own
    // and would not know work_dir.
    if (NeutralPath(writes ? std::string_view(c) : std::string_view(tok), writes, runtime_kind)) continue;
    // Repeats are found by canonical path, so two spellings of one file are reported once, by the
    // first spelling.
    if (!seen.insert(c).second) continue;
    out.push_back(std::move(tok));
  }
  return out;
}

Scope NewScope(std::string_view root, std::string_view task_id, Os os) {
  Scope s;
  s.os = os;
  // Resolved once here, since later tests compare canonical paths with it. Code that sets root
  // directly must store the same form; a blank root stays "" and the scope counts as unknown.
  s.root = CanonicalPathIn(root, {}, os);
  s.task_id = std::string(task_id);
  return s;
}

// An empty system_paths does not forbid system trees; SystemPathAllowed then uses the defaults.
Scope NewScopeWith(std::string_view root, std::string_view task_id, std::vector<std::string> system_targets,
                   std::vector<std::string> system_paths, Os os) {
  Scope s = NewScope(root, task_id, os);
  s.system_targets = std::move(system_targets);
  s.system_paths = std::move(system_paths);
  return s;
}

// The first check that applies decides, so the order is part of the rule: credentials, granted
// system trees, unknown boundary, workspace, null devices, temporary folders, and refusal for the
// rest.
Decision DecidePathInScopeGranted(std::string_view path, const GrantedTiers& granted, const Scope& scope) {
  Decision d;
  d.subject = std::string(path);
  std::string c = CanonicalPathIn(path, {}, scope.os);
  // Credentials belong to no tier and to no workspace, even one that holds
  // them (a workspace at the home folder).
  if (!c.empty() && scope.os == platform::HostOs() && UnderCredentialDenyRoot(c)) {
    d.verdict = verdict::kNeverGranted;
    d.capability = Capability(cap::kCredential);
    d.why = "这条路径落在凭据目录里（" + c + "）—— 凭据从来不属于任何一档长期授权";
    return d;
  }
  // Stands before the test for a known boundary, so a granted system path is allowed even without
  // a workspace.
  if (IsGranted(granted, tier::kSysops) && scope.SystemPathAllowed(path)) {
    d.verdict = verdict::kAllow;
    d.capability = Capability(cap::kSysops);
    d.tier = PermKey(tier::kSysops);
    d.why = "在本任务声明的系统树内，且「" + PermKey(tier::kSysops).Label() + "」已授权";
    return d;
  }
  // Must precede the temporary folder check, because TempOpen accepts any temporary path when the
  // root is unknown.
  if (!scope.Known()) {
    d.verdict = verdict::kNeverGranted;
    d.capability = Capability(cap::kWrite);
    d.scope_violation = true;
    d.why = "这一趟不知道自己的工作区边界在哪 —— 不知道边界时什么都不放行";
    return d;
  }
  if (scope.Contains(path)) {
    d.verdict = verdict::kAllow;
    d.why = "在本任务的工作区内";
    return d;
  }
  if (IsNullDevicePath(path) || IsNullDevicePath(c)) {
    d.verdict = verdict::kAllow;
    d.why = "空设备，不属于任何工作区";
    return d;
  }
  if (scope.TempOpen(c)) {
    d.verdict = verdict::kAllow;
    d.why = "临时目录，不属于任何工作区";
    return d;
  }
  // Nothing above applied, so the path is outside. The message shows the resolved path, which may
  // differ from the given one when a link led out of the workspace.
  d.verdict = verdict::kNeverGranted;
  d.capability = Capability(cap::kWrite);
  d.scope_violation = true;
  d.why = "这条路径解到真身之后落在本任务的工作区之外（" + c + " 不在 " + scope.root +
          " 里）—— 工作区之间不互通，要在别的项目里干活就把任务下到那个工作区";
  return d;
}

Decision DecidePathInScope(std::string_view path, const Scope& scope) {
  return DecidePathInScopeGranted(path, GrantedTiers{}, scope);
}

// Rewrites the shells' ways to name the home folder to "~", so that later steps meet one spelling:
// "cd $HOME\src" becomes "cd ~/src". Separators change only in the path that follows a replaced
// spelling.
std::string NormalizeHomeSpellings(std::string_view command) {
  if (command.find_first_of("~$%") == std::string_view::npos) return std::string(command);
  // No entry is a prefix of another, so their order does not matter now; a longer one that begins
  // with "$HOME" would have to stand before it.
  static constexpr std::string_view kSpellings[] = {
      "%USERPROFILE%", "%HOMEDRIVE%%HOMEPATH%", "%HOMEPATH%", "${env:USERPROFILE}", "${env:HOME}",
      "$env:USERPROFILE", "$env:HOME", "${HOME}", "${USERPROFILE}", "$HOME", "$USERPROFILE", "~"};
  auto boundary = [](char c) {
    return std::string_view("\t\n\r \"&'(,:;<=>[{|").find(c) != std::string_view::npos;
  };
  auto tail_char = [](char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '"' || c == '\'' ||
             c == ';' || c == '|' || c == '&' || c == '<' || c == '>');
  };
  std::string out;
  bool replaced = false;
  std::size_t i = 0;
  while (i < command.size()) {
    std::size_t len = 0;
    for (auto sp : kSpellings) {
      if (command.size() - i >= sp.size() && AsciiLower(command.substr(i, sp.size())) == AsciiLower(sp)) {
        len = sp.size();
        break;
      }
    }
    if (len == 0) {
      out += command[i++];
      continue;
    }
    std::size_t end = i + len;
    std::size_t tail_end = end;
    // The path attached to the spelling is taken along up to a blank, quote or operator, so that
    // its backslashes can be turned with it.
    if (end < command.size() && (command[end] == '\\' || command[end] == '/')) {
      tail_end = end + 1;
      while (tail_end < command.size() && tail_char(command[tail_end])) ++tail_end;
    }
    std::string_view whole = command.substr(i, tail_end - i);
    std::string_view tail = command.substr(end, tail_end - end);
    // The spelling must begin a word or an argument: the "~" in "file~" or "a~b" is left alone.
    bool ok = i == 0 || boundary(command[i - 1]);
    // With no path after it the name must end here, which keeps "$HOME_DIR" from being read as
    // "$HOME" plus "_DIR".
    if (ok && tail.empty() && end < command.size() && !boundary(command[end])) ok = false;
    // A bare "~" and "~/x" already have the wanted form; of the "~" spellings only "~\x" is
    // rewritten.
    if (ok && len == 1 && (tail.empty() || tail[0] == '/')) ok = false;
    if (ok) {
      out += '~';
      out += Replace(tail, '\\', '/');
      replaced = true;
    } else {
      out += whole;
    }
    i = tail_end;
  }
  return replaced ? out : std::string(command);
}

std::vector<std::string> DefaultSystemPaths(Os os, std::string_view home,
                                            const std::function<std::string(const std::string&)>& getenv) {
  // An absent getenv function acts as if all variables were unset, so on Windows no trees result.
  auto env = [&](const char* name) { return getenv ? std::string(TrimBlank(getenv(name))) : std::string(); };
  std::vector<std::string> trees;
  std::string_view h = TrimBlank(home);
  switch (os) {
    case Os::kLinux:
      trees = {"/etc", "/usr/local", "/opt", "/var/log", "/var/lib/docker", "/run/docker.sock", "/etc/systemd",
               "/var/lib/redis"};
      // Skipped for a blank home, as JoinFor would then return a relative path.
      if (!h.empty()) trees.push_back(JoinFor(os, home, ".config/systemd/user"));
      break;
    case Os::kDarwin:
      trees = {"/opt/homebrew", "/usr/local", "/private/etc", "/private/var/log", "/private/var/run"};
      if (!h.empty()) {
        for (auto rel : {"Library/LaunchAgents", "Library/LaunchDaemons", "Library/Logs/Homebrew",
                         "Library/Caches/Homebrew"}) {
          trees.push_back(JoinFor(os, home, rel));
        }
      }
      break;
    case Os::kWindows:
      if (auto pd = env("ProgramData"); !pd.empty()) trees.push_back(pd);
      if (auto pf = env("ProgramFiles"); !pf.empty()) trees.push_back(JoinFor(os, pf, "nginx"));
      break;
  }
  std::vector<std::string> out;
  for (auto& t : trees) {
    std::string_view v = TrimBlank(t);
    if (v.empty()) continue;
    // Credential folders are known for this machine only, so the filter applies when os is the
    // host.
    if (os == platform::HostOs() && UnderCredentialDenyRoot(v)) continue;
    if (std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.emplace_back(v);
  }
  // Sorted after the repeats are gone, so the result does not depend on the order in which the
  // trees were gathered.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vocab
