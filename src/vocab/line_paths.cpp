#include "vocab/line_paths.h"


#include <algorithm>
#include <array>

#include "platform/dir_list.h"
#include "platform/file.h"
#include "base/text.h"
#include "base/unicode.h"
#include "platform/name_pattern.h"
#include "vocab/command_class.h"
#include "vocab/config_roots.h"
#include "vocab/credential_roots.h"
#include "vocab/program_args.h"
#include "vocab/runtime_state_dirs.h"
#include "vocab/shell_segments.h"
#include "vocab/shell_words.h"
#include "vocab/win_path.h"

namespace vocab {
namespace {

using Dirs = std::vector<std::string>;  // the folders a step may run in; empty: unknown

constexpr std::size_t kMaxCandidates = 4096;  // paths one word may stand for
constexpr std::size_t kMaxLinkScan = 10000;   // entries looked at under a folder read through links

// Places under the home folder whose files run code later, or decide which
// code runs ("*" one element).
constexpr std::string_view kPersistHome[] = {
    ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc", ".zshenv", ".zprofile",
    ".zlogin", ".zlogout", ".kshrc", ".mkshrc", ".tcshrc", ".cshrc", ".login", ".logout", ".inputrc",
    ".xprofile", ".xinitrc", ".xsession", ".xsessionrc", ".pam_environment", ".config/fish",
    ".config/autostart", ".config/systemd", ".config/environment.d", ".config/plasma-workspace",
    ".config/upstart", ".config/containers/systemd", ".local/share/systemd", ".local/share/applications",
    ".local/share/dbus-1", ".config/git", ".gitconfig", ".git-templates", ".config/nvim", ".vimrc", ".vim",
    ".gvimrc", ".exrc", ".emacs", ".emacs.d", ".config/emacs", ".config/helix", ".config/Code/User", ".vscode",
    ".vscode-server", ".config/npm", ".npmrc", ".yarnrc", ".yarnrc.yml", ".config/yarn", ".bunfig.toml",
    ".config/pip", ".pip", ".pydistutils.cfg", ".condarc", ".config/pypoetry", ".gemrc", ".bundle",
    ".cargo/config", ".cargo/config.toml", ".cargo/bin", ".config/go", ".gradle/init.d", ".gradle/init.gradle",
    ".gradle/init.gradle.kts", ".gradle/gradle.properties", ".m2/settings.xml", ".mavenrc", ".sbt/1.0/plugins",
    ".sbt/1.0/global.sbt", ".sbt/repositories", ".local/bin", "bin", ".nvm/versions/*/*/bin", ".nvm/nvm.sh",
    ".pyenv/shims", ".pyenv/bin", ".pyenv/versions/*/bin", ".rbenv/shims", ".rbenv/bin", ".bun/bin", ".deno/bin",
    ".yarn/bin", "go/bin", ".volta/bin", ".asdf/shims", ".local/share/mise/shims", ".sdkman/candidates",
    ".rustup/toolchains/*/bin", ".dotnet/tools", ".config/direnv", ".docker/cli-plugins", ".docker/config.json",
    ".config/gh", ".config/hub", ".claude/settings.json", ".claude/settings.local.json", ".claude/hooks",
    ".codex/config.toml", ".gemini/settings.json", ".qwen/settings.json", ".config/opencode",
    "Library/LaunchAgents", "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Startup",
    "Documents/WindowsPowerShell", "Documents/PowerShell"};

bool HostWindows() { return platform::HostOs() == platform::Os::kWindows; }

// A canonical path of this system is `root` or lies below it.
bool Below(std::string_view root, std::string_view p) {
  if (HostWindows()) return WinPathUnder(root, p);
  return p == root || (p.size() > root.size() && p.substr(0, root.size()) == root && p[root.size()] == '/');
}

// The elements of a canonical path of this system below `root` (which it
// lies below), case-folded where names are compared without case.
std::vector<std::string> ElementsBelow(std::string_view root, std::string_view p) {
  std::string rest(p.substr(std::min(root.size(), p.size())));
  if (HostWindows()) {
    std::replace(rest.begin(), rest.end(), '\\', '/');
    rest = base::CaseFold(rest);
  }
  std::vector<std::string> out;
  for (auto e : PathElements(rest)) out.emplace_back(e);
  return out;
}

// git's configuration, hooks and info files of a repository inside the
// workspace, and the alternates that lend it another repository's objects
// (their refs go to core.alternateRefsCommand); with `folder`, the .git
// folder itself too (replacing it).
bool IsGitControlPath(std::string_view p, std::string_view workspace, bool folder = false) {
  if (workspace.empty() || !Below(workspace, p)) return false;
  auto el = ElementsBelow(workspace, p);
  for (std::size_t i = 0; i < el.size(); ++i) {
    if (el[i] != ".git") continue;
    if (i + 1 == el.size()) return folder;
    std::string_view next = el[i + 1];
    if (next == "config" || next == "hooks" || next == "info") return true;
    if (next == "objects" && i + 2 < el.size() && el[i + 2] == "info" &&
        (i + 3 == el.size() || el[i + 3] == "alternates" || el[i + 3] == "http-alternates")) {
      return true;
    }
    if (next == "modules") {
      for (std::size_t k = i + 2; k < el.size(); ++k) {
        if (el[k] == "config" || el[k] == "hooks" || el[k] == "info") return true;
      }
    }
  }
  return false;
}

// Whether a path word needs the folder it is taken from: a relative path,
// and under Windows rules a root- or drive-relative one too.
bool NeedsBase(platform::Os os, std::string_view t) {
  if (os == platform::Os::kWindows) return WinFormOf(t) != WinPathForm::kAbsolute;
  return t.empty() || t[0] != '/';
}

// A path word taken from `base`: joined as written (a link followed before
// a later ".." on POSIX), or as Windows places it.
std::string TakenFrom(platform::Os os, const std::string& base, std::string_view t) {
  if (os == platform::Os::kWindows) return WinFullPath(t, base);
  if (!NeedsBase(os, t)) return std::string(t);
  return base + "/" + std::string(t);
}

constexpr std::size_t kMaxGlobEntries = 20000;  // directory entries a glob may look at

bool HasGlobChar(std::string_view pattern_part) {
  for (std::size_t i = 0; i < pattern_part.size(); ++i) {
    if (pattern_part[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern_part[i] == '*' || pattern_part[i] == '?' || pattern_part[i] == '[') return true;
  }
  return false;
}

std::string Unescape(std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] == '\\' && i + 1 < part.size()) ++i;
    out += part[i];
  }
  return out;
}

// Matches an absolute glob pattern (glob characters escaped where quoted)
// against the file system, looking at a bounded number of directory
// entries; false when the bound is passed. A pattern element that starts
// with "." also matches "." and "..": such a glob can reach upward.
bool BoundedGlob(const std::string& pattern, std::vector<std::string>* out) {
  std::vector<std::string> cur{""};
  std::size_t budget = kMaxGlobEntries;
  auto parts = PathElements(pattern);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    std::string_view part = parts[k];
    std::vector<std::string> next;
    if (!HasGlobChar(part)) {
      std::string lit = Unescape(part);
      for (auto& c : cur) next.push_back(c + "/" + lit);
    } else {
      bool dot = !part.empty() && part[0] == '.';
      for (const auto& c : cur) {
        auto d = platform::OpenDir::Open(c.empty() ? "/" : c, platform::Follow::kLinks);
        std::vector<platform::DirEntry> entries;
        if (!d.ok() || d->List(&entries)) continue;
        // The listing leaves out "." and "..", which a pattern with a
        // leading dot matches as the shell does.
        if (dot) entries.insert(entries.begin(), {{".", platform::EntryKind::kDir}, {"..", platform::EntryKind::kDir}});
        for (const auto& e : entries) {
          if (budget-- == 0) return false;
          if (platform::ShellPatternMatches(part, e.name)) next.push_back(c + "/" + e.name);
        }
        if (next.size() > kMaxCandidates) return false;
      }
    }
    cur = std::move(next);
    if (cur.empty()) return true;
  }
  for (auto& c : cur) {
    if (platform::StatPath(c, platform::Follow::kNoLinks).ok()) out->push_back(std::move(c));
  }
  return true;
}

std::string CanonHome() {
  std::string h = OsUserHome();
  return h.empty() ? h : CanonicalPath(h);
}

struct Judge {
  const GrantedTiers& granted;
  const Scope& scope;
  const CommandEnv& env;
  bool writes;
  std::string home;
  std::string whole;  // the line, trimmed

  bool Inside(const std::string& c) const { return c == scope.root || PathUnder(scope.root, c, scope.os); }

  Decision Shape(std::string_view verdict, std::string_view capability, std::string_view tier, bool violation) const {
    Decision d;
    d.verdict = std::string(verdict);
    d.capability = Capability(capability);
    d.tier = PermKey(tier);
    d.scope_violation = violation;
    d.subject = whole;
    return d;
  }

  Decision Unreadable(std::string_view part) const {
    Decision d = Shape(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, true);
    d.why = "这条命令里有判不出真身的路径（" + std::string(part) +
            "）：变量、命令替换、~用户、会往上走的通配都要到运行时才知道落在哪里 —— 判不出的路径不放行，"
            "请把路径写成字面值";
    return d;
  }

  Decision UnknownFolder(std::string_view operand) const {
    Decision d = Shape(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, true);
    d.why = "这条命令先换了目录（cd / pushd / popd），后面的（" + std::string(operand) +
            "）落在哪里判不出来 —— 判不出边界时不放行";
    return d;
  }

  Decision Credential(std::string_view shown, const std::string& c, bool recursive) const {
    Decision d = Shape(verdict::kNeverGranted, cap::kCredential, "", false);
    d.why = recursive ? "这条命令要递归读的（" + std::string(shown) + "）底下有凭据（" + c +
                            " 里有凭据目录或文件）—— 凭据从来不属于任何一档长期授权"
                      : "这条命令要碰凭据（" + std::string(shown) + "）—— 凭据从来不属于任何一档长期授权";
    return d;
  }

  Decision Persistence(std::string_view shown, const std::string& c) const {
    Decision d = Shape(verdict::kNeverGranted, cap::kWrite, "", true);
    d.why = "这条命令要写的（" + std::string(shown) + "，即 " + c +
            "）是之后会自动运行代码、或决定运行什么的地方 —— 「" + PermKey(tier::kWrite).Label() +
            "」只管工作区里的普通文件，往这种地方写永远不放行";
    return d;
  }

  std::optional<Decision> Outside(std::string_view shown, const std::string& c, bool write) const {
    Decision p = DecidePathInScopeGranted(c, write ? granted : GrantedTiers{}, scope);
    if (p.Allowed()) return std::nullopt;
    p.subject = whole;
    p.why = "这条命令里有指向本工作区之外的路径（" + std::string(shown) + "）：" + p.why;
    return p;
  }

  std::optional<Decision> Deletion(std::string_view shown, const std::string& c) const {
    if (Inside(c)) return std::nullopt;
    Decision d = Shape(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, true);
    d.why = "要删的（" + std::string(shown) + "）解到真身之后落在本工作区之外（" + c + " 不在 " + scope.root +
            " 里）—— 工作区之间不互通，删别的项目的东西永远只有当次确认一条路";
    return d;
  }

  // Symbolic links below a folder that a command reads through.
  std::optional<Decision> LinksBelow(std::string_view shown, const std::string& dir) const {
    std::vector<std::string> todo{dir};
    std::size_t seen = 0;
    while (!todo.empty()) {
      std::string d = std::move(todo.back());
      todo.pop_back();
      auto h = platform::OpenDir::Open(d, platform::Follow::kLinks);
      std::vector<platform::DirEntry> entries;
      if (!h.ok() || h->List(&entries)) continue;
      for (const auto& e : entries) {
        if (++seen > kMaxLinkScan) {
          Decision r = Shape(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, true);
          r.why = "这条命令顺着符号链接递归读（" + std::string(shown) + "），底下的东西太多，查不完链接通向哪里 "
                  "—— 判不出落点的读取不放行，去掉跟随链接的选项再试";
          return r;
        }
        std::string p = d + "/" + e.name;
        if (e.kind == platform::EntryKind::kDir) {
          todo.push_back(p);
        } else if (e.kind == platform::EntryKind::kLink) {
          std::string c = ResolveRealPath(p, true);
          if (auto r = Read(p, c, true, false)) return r;
        }
      }
    }
    return std::nullopt;
  }

  // A path read (its content, or everything below it when recursive).
  std::optional<Decision> Read(std::string_view shown, const std::string& c, bool recursive, bool follows) const {
    if (scope.os == platform::HostOs()) {
      if (IsCredentialPath(c)) return Credential(shown, c, false);
      if (recursive && HoldsCredentials(c)) return Credential(shown, c, true);
    }
    if (!Inside(c) && !scope.NeutralPath(c, false)) {
      if (auto d = Outside(shown, c, false)) return d;
    }
    if (recursive && follows && scope.os == platform::HostOs()) return LinksBelow(shown, c);
    return std::nullopt;
  }

  // A write into the state folder of a Runtime other than the one running.
  std::optional<Decision> ForeignState(const std::string& c) const {
    ForeignStateDir f = StateDirOwnedByOther(c, env.runtime_kind, home, scope.os);
    if (!f.foreign) return std::nullopt;
    Decision d = Shape(verdict::kNeverGranted, cap::kWrite, "", false);
    d.why = ForeignStateWhy(f);
    return d;
  }

  std::optional<Decision> Write(std::string_view shown, const std::string& c) const {
    if (scope.os == platform::HostOs()) {
      if (UnderCredentialWriteDenyRoot(c)) {
        Decision d = Shape(verdict::kNeverGranted, cap::kCredential, "", false);
        d.why = "这条命令要写进凭据目录（" + c + "）—— 凭据从来不属于任何一档长期授权";
        return d;
      }
      if (IsPersistencePath(c, scope.root, scope.gate_root) || IsGitControlPath(c, scope.root, true)) return Persistence(shown, c);
      if (auto d = ForeignState(c)) return d;
    }
    if (Inside(c) || scope.NeutralPath(c, true, env.runtime_kind)) return std::nullopt;
    return Outside(shown, c, true);
  }

  // Absolute candidates of one path word, relative ones taken from `base`.
  bool Candidates(const WordForm& f, const std::string& base, std::vector<std::string>* out) const {
    std::string_view t = f.text;
    bool relative = NeedsBase(scope.os, t);
    std::string prefix = relative ? base + "/" : std::string();
    // No Windows shell expands a pattern: the program is given it as
    // written, and where it matches lies below the folder the pattern names.
    if (!f.glob || scope.os == platform::Os::kWindows) {
      out->push_back(TakenFrom(scope.os, base, f.text));
      return true;
    }
    std::string pat = relative ? base + "/" + f.pattern : f.pattern;
    std::vector<std::string> found;
    if (!BoundedGlob(pat, &found)) return false;
    if (found.empty()) {
      out->push_back(prefix + f.text);  // no match: the shell passes the pattern as it is
      return true;
    }
    for (auto& m : found) {
      if (out->size() >= kMaxCandidates) return false;
      out->push_back(std::move(m));
    }
    return true;
  }

  std::optional<Decision> Arg(const PathArg& a, const Dirs& bases, const CommandArgs& args) const {
    const ShellWord& w = a.word;
    if (w.unreadable) {
      // An option of a program the table does not know ("-j$(nproc)") is
      // not a path; a value after "=" may be one.
      bool option = a.role == ArgRole::kAny && w.raw.size() > 1 && w.raw[0] == '-' &&
                    w.raw.find('=') == std::string::npos;
      if (option) return std::nullopt;
      return Unreadable(w.unknown_part.empty() ? w.raw : w.unknown_part);
    }
    for (const auto& f : w.forms) {
      // The texts this form stands for: itself, and for a word of a program
      // the table does not know, the values after "=" and "@" and the path
      // pieces inside it.
      std::vector<WordForm> texts{f};
      if (a.role == ArgRole::kAny) {
        std::string_view t = f.text;
        if (!t.empty() && t[0] == '-') {
          auto eq = t.find('=');
          texts.clear();
          if (eq != std::string_view::npos) texts.push_back(FormTail(f, eq + 1));
        }
        for (std::size_t k = 0, n = texts.size(); k < n; ++k) {
          WordForm one = texts[k];
          if (!one.text.empty() && one.text[0] == '@') texts.push_back(FormTail(one, 1));
          auto eq = one.text.find('=');
          if (eq != std::string::npos && eq > 0) texts.push_back(FormTail(one, eq + 1));
        }
        for (auto& tok : ShellPathTokens(f.text, scope.os)) {
          if (tok != f.text) texts.push_back(WordForm{tok, tok, false});
        }
      }
      for (const auto& form : texts) {
        const std::string& t = form.text;
        if (t.empty() || t == "-") continue;
        if (a.role == ArgRole::kAny && WinSwitchToken(scope.os, t)) continue;  // "/s", "/q", "/v:on"
        if (t[0] == '~') {  // a tilde that is not at the start of a word stays; judged as the home
          std::string c = CanonicalPathIn(t, {}, scope.os);
          if (auto d = One(a, t, c, args)) return d;
          continue;
        }
        bool relative = NeedsBase(scope.os, t);
        Dirs from = bases;
        if (relative && a.repo_top) from = {scope.root};
        if (relative && from.empty()) {
          if (a.role != ArgRole::kAny || t.find('/') != std::string::npos || t == "..") return UnknownFolder(t);
          continue;
        }
        if (!relative) from = {std::string()};
        for (const auto& base0 : from) {
          std::string base = base0;
          if (relative && a.link_dir && !a.link_at.empty()) {
            // A link's target is taken from the folder the link is made in:
            // the named folder, or the folder that holds the named link.
            std::string at = TakenFrom(scope.os, base, a.link_at);
            std::string link = ResolveRealPath(at, true);
            if (!platform::IsFolder(link)) {
              link = ResolveRealPath(at, false);
              link = link.substr(0, link.find_last_of(scope.os == platform::Os::kWindows ? "\\/" : "/"));
              if (link.empty()) link = "/";
            }
            base = link;
          }
          std::vector<std::string> cands;
          if (!Candidates(form, base, &cands)) return Unreadable(w.raw);
          for (const auto& p : cands) {
            bool follow_last = true;
            if (a.role == ArgRole::kDelete || a.role == ArgRole::kMoveSource) {
              // Read from the word: a Windows path is cleaned once placed.
              std::string_view word = scope.os == platform::Os::kWindows ? std::string_view(t) : std::string_view(p);
              const char* seps = scope.os == platform::Os::kWindows ? "\\/" : "/";
              follow_last = !word.empty() && std::string_view(seps).find(word.back()) != std::string_view::npos;
              std::string_view last = word.substr(word.find_last_of(seps) + 1);
              if (last == "." || last == "..") follow_last = true;
            }
            std::string c = scope.os == platform::HostOs() ? ResolveRealPath(p, follow_last)
                                                           : CanonicalPathIn(p, {}, scope.os);
            if (auto d = One(a, t, c, args)) return d;
          }
        }
      }
    }
    return std::nullopt;
  }

  std::optional<Decision> One(const PathArg& a, std::string_view shown, const std::string& c,
                              const CommandArgs& args) const {
    switch (a.role) {
      case ArgRole::kRead:
      case ArgRole::kCd:
        return Read(shown, c, a.recursive, args.follows_links);
      case ArgRole::kLinkTarget:
        return Read(shown, c, false, false);
      case ArgRole::kStat:
        if (Inside(c) || scope.NeutralPath(c, false) || IsCredentialPath(c)) return std::nullopt;
        return Outside(shown, c, false);
      case ArgRole::kWrite:
        return Write(shown, c);
      case ArgRole::kDelete:
        if (scope.os == platform::HostOs() && (UnderCredentialWriteDenyRoot(c) || IsCredentialPath(c)) &&
            !Inside(c)) {
          return Credential(shown, c, false);
        }
        return Deletion(shown, c);
      case ArgRole::kMoveSource:
        if (scope.os == platform::HostOs() && IsCredentialPath(c)) return Credential(shown, c, false);
        if (Inside(c) || scope.NeutralPath(c, true, env.runtime_kind)) return std::nullopt;
        return Deletion(shown, c);
      case ArgRole::kAny: {
        if (scope.os == platform::HostOs()) {
          if (IsCredentialPath(c)) return Credential(shown, c, false);
          // What a program the table does not know does with a folder is
          // unknown: it may read all of it.
          if (HoldsCredentials(c)) return Credential(shown, c, true);
          if (IsPersistencePath(c, scope.root, scope.gate_root)) return Persistence(shown, c);
          if (writes) {
            if (auto d = ForeignState(c)) return d;
          }
        }
        if (Inside(c)) return std::nullopt;
        if (scope.NeutralPath(c, writes, env.runtime_kind)) return std::nullopt;
        return Outside(shown, c, writes);
      }
    }
    return std::nullopt;
  }
};

bool IsCdProgram(std::string_view p) { return p == "cd" || p == "pushd" || p == "chdir"; }

bool IsWindowsOwnProgram(std::string_view program) {
  static constexpr std::string_view kNames[] = {
      "type", "more", "find", "findstr", "sort", "fc", "comp", "dir", "tree", "copy", "xcopy", "robocopy", "move",
      "ren", "rename", "del", "erase", "rd", "rmdir", "md", "mkdir", "attrib", "icacls", "takeown", "mklink",
      "expand", "compact", "cipher", "print"};
  std::string low = base::AsciiLower(program);
  if (low.size() > 4 && (low.ends_with(".exe") || low.ends_with(".com"))) low.resize(low.size() - 4);
  return std::find(std::begin(kNames), std::end(kNames), low) != std::end(kNames);
}

void Union(Dirs* into, const Dirs& more) {
  for (const auto& d : more) {
    if (std::find(into->begin(), into->end(), d) == into->end()) into->push_back(d);
  }
}

struct Walker {
  Judge j;
  int depth = 0;

  // The values a word stands for, for a for loop's list: globs matched in
  // the one known folder.
  bool Values(const ShellWord& w, const Dirs& dirs, std::vector<std::string>* out) const {
    if (w.unreadable) return false;
    for (const auto& f : w.forms) {
      if (!f.glob) {
        out->push_back(f.text);
        continue;
      }
      if (dirs.size() != 1) return false;
      std::vector<std::string> c;
      if (!j.Candidates(f, dirs[0], &c)) return false;
      for (auto& p : c) {
        bool relative = NeedsBase(j.scope.os, f.text);
        if (relative && p.size() > dirs[0].size() + 1) p = p.substr(dirs[0].size() + 1);
        out->push_back(std::move(p));
      }
    }
    return out->size() <= kMaxCandidates;
  }

  LinePaths Run(std::string_view line, const std::optional<std::string>& start) {
    LinePaths out;
    std::string root_or = start ? (start->empty() ? j.scope.root : *start) : std::string();
    // Command substitutions run first, in the folder the line starts in.
    if (depth < 4) {
      for (const auto& body : CommandSubstitutions(line)) {
        Walker inner{j, depth + 1};
        LinePaths r = inner.Run(body, start);
        if (r.refusal) {
          out.refusal = r.refusal;
          return out;
        }
      }
    }
    auto segs = SplitLine(line);
    Dirs cur;
    if (start) cur = {root_or};
    Dirs oldpwd;
    std::vector<Dirs> subshells, pushed;
    ShellVars vars;
    int compound = 0, loops = 0;
    bool or_seen = false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const auto& seg = segs[i];
      if (seg.before == "||") or_seen = true;
      if (seg.before.empty() || seg.before == ";" || seg.before == "\n" || seg.before == "&" || seg.before == ";;") {
        or_seen = false;
      }
      bool pipeline = seg.before == "|" || (i + 1 < segs.size() && segs[i + 1].before == "|");
      bool background = i + 1 < segs.size() && segs[i + 1].before == "&";
      out.segment_dirs.push_back(cur.size() == 1 ? std::optional<std::string>(cur[0] == j.scope.root ? "" : cur[0])
                                                 : (cur.empty() ? std::nullopt : std::optional<std::string>(cur[0])));
      std::string pwd = cur.size() == 1 ? cur[0] : std::string();
      SimpleCommand sc = ReadSimpleCommand(seg.text, vars, j.home, pwd);
      for (int k = 0; k < sc.opens; ++k) subshells.push_back(cur);

      std::string first = sc.words.empty() ? std::string() : sc.words.front().Text();
      if (first == "if" || first == "case" || first == "{") ++compound;
      if (first == "while" || first == "until" || first == "for" || first == "select") {
        ++compound;
        ++loops;
      }
      if (first == "fi" || first == "esac" || first == "}") compound = std::max(0, compound - 1);
      if (first == "done") {
        compound = std::max(0, compound - 1);
        loops = std::max(0, loops - 1);
      }

      for (const auto& r : sc.redirects) {
        PathArg a;
        a.word = r.target;
        if (r.kind == RedirectKind::kWrite || r.kind == RedirectKind::kReadWrite) {
          a.role = ArgRole::kWrite;
        } else if (r.kind == RedirectKind::kRead) {
          a.role = ArgRole::kRead;
        } else {
          continue;
        }
        const std::string& t = r.target.Text();
        if (!r.target.unreadable && (t == "/dev/null" || t == "/dev/stdout" || t == "/dev/stderr" ||
                                     t == "/dev/stdin" || t.rfind("/dev/tcp/", 0) == 0 ||
                                     t.rfind("/dev/udp/", 0) == 0 || t.rfind("/dev/fd/", 0) == 0)) {
          continue;  // the network ones are judged by the class
        }
        if (auto d = j.Arg(a, cur, CommandArgs{})) {
          out.refusal = d;
          return out;
        }
      }

      // "for NAME in WORDS": the name takes each value.
      if (first == "for" && sc.words.size() >= 2) {
        std::string name = sc.words[1].Text();
        std::vector<std::string> values;
        bool ok = sc.words.size() >= 3 && sc.words[2].Text() == "in";
        for (std::size_t k = 3; ok && k < sc.words.size(); ++k) {
          if (sc.words[k].Text() == ";" || sc.words[k].Text() == "do") break;
          ok = Values(sc.words[k], cur, &values);
        }
        if (ok && IsShellName(name)) {
          vars.Set(name, values);
        } else {
          vars.Forget(name);
        }
        for (int k = 0; k < sc.closes; ++k) Pop(&subshells, &cur);
        continue;
      }

      // Values given to variables may be paths a program goes on to use.
      for (const auto& [name, value] : sc.assignments) {
        PathArg a;
        a.word = value;
        a.role = ArgRole::kAny;
        if (auto d = j.Arg(a, cur, CommandArgs{})) {
          out.refusal = d;
          return out;
        }
      }
      std::vector<std::string> env_assign;
      std::size_t p = ProgramIndex(sc.words, &env_assign);
      if (p > sc.words.size()) {
        out.refusal = j.Unreadable(seg.text);
        return out;
      }
      // The words before the program (env NAME=value, timeout 60, ...).
      for (std::size_t k = 0; k < p && k < sc.words.size(); ++k) {
        PathArg a;
        a.word = sc.words[k];
        a.role = ArgRole::kAny;
        if (auto d = j.Arg(a, cur, CommandArgs{})) {
          out.refusal = d;
          return out;
        }
      }
      if (p == sc.words.size()) {
        // Assignments alone set variables for the rest of the line.
        for (const auto& [name, value] : sc.assignments) Assign(&vars, name, value);
        for (int k = 0; k < sc.closes; ++k) Pop(&subshells, &cur);
        continue;
      }
      const ShellWord& pw = sc.words[p];
      std::string prog(BaseAfterSlash(pw.Text()));
      if (!pw.unreadable && (prog == "export" || prog == "declare" || prog == "typeset" || prog == "local" ||
                             prog == "readonly")) {
        for (std::size_t k = p + 1; k < sc.words.size(); ++k) {
          const ShellWord& w = sc.words[k];
          std::string t = w.unreadable ? w.raw : w.Text();
          auto eq = t.find('=');
          std::string name = t.substr(0, eq);
          if (!IsShellName(name)) continue;
          if (eq == std::string::npos) continue;
          if (w.unreadable) {
            vars.Forget(name);
            continue;
          }
          std::vector<std::string> values;
          for (const auto& f : w.forms) values.push_back(f.text.substr(std::min(f.text.size(), eq + 1)));
          vars.Set(name, values);
        }
        for (int k = 0; k < sc.closes; ++k) Pop(&subshells, &cur);
        continue;
      }
      if (!pw.unreadable && (prog == "unset" || prog == "read" || prog == "mapfile" || prog == "readarray" ||
                             prog == "getopts")) {
        for (std::size_t k = p + 1; k < sc.words.size(); ++k) vars.Forget(sc.words[k].Text());
      }

      // cmd's own commands and the Windows tools that share a name with a
      // POSIX program read their words otherwise: every path among them
      // is judged.
      bool system = !pw.unreadable && j.env.IsSystemProgramWord(pw.raw) &&
                    !(j.scope.os == platform::Os::kWindows && IsWindowsOwnProgram(prog));
      CommandArgs args = system ? ReadCommandArgs(sc.words, p) : CommandArgs{};
      if (!system) {
        args.program = prog;
        for (std::size_t k = p + 1; k < sc.words.size(); ++k) {
          PathArg a;
          a.word = sc.words[k];
          a.role = ArgRole::kAny;
          args.paths.push_back(std::move(a));
        }
      }
      // A shell given a script on its command line, and eval, run a line of
      // their own: it is judged like this one, from the same folder.
      if (system && depth < 4) {
        std::vector<std::string> bodies;
        const ShellWord* unreadable = nullptr;
        bool shell = prog == "sh" || prog == "bash" || prog == "dash" || prog == "zsh" || prog == "ksh" ||
                     prog == "mksh" || prog == "ash";
        for (std::size_t k = p + 1; shell && k < sc.words.size(); ++k) {
          const std::string& t = sc.words[k].Text();
          if (t.empty() || t[0] != '-' || t[0] == '+') break;
          if (t.size() > 1 && t[1] != '-' && t.back() == 'c' && k + 1 < sc.words.size()) {
            const ShellWord& body = sc.words[k + 1];
            if (body.unreadable) unreadable = &body;
            for (const auto& f : body.forms) bodies.push_back(f.text);
            break;
          }
        }
        if (prog == "eval" && p + 1 < sc.words.size()) {
          std::string joined;
          for (std::size_t k = p + 1; k < sc.words.size(); ++k) {
            if (sc.words[k].unreadable) unreadable = &sc.words[k];
            joined += (joined.empty() ? "" : " ") + sc.words[k].Text();
          }
          bodies.push_back(joined);
        }
        if (unreadable) {
          out.refusal = j.Unreadable(unreadable->unknown_part);
          return out;
        }
        for (const auto& body : bodies) {
          Walker inner{j, depth + 1};
          std::optional<std::string> from;
          if (cur.size() == 1) from = cur[0];
          LinePaths r = inner.Run(body, from);
          if (r.refusal) {
            out.refusal = r.refusal;
            return out;
          }
        }
      }
      bool cd = system && IsCdProgram(prog);
      Dirs bases = cur;
      Dirs cd_to;
      bool cd_target = false;
      for (const auto& a : args.paths) {
        if (a.role == ArgRole::kCd) {
          if (a.word.unreadable) {
            out.refusal = j.Unreadable(a.word.unknown_part);
            return out;
          }
          std::string t = a.word.Text();
          if (cd && t == "-") {
            cd_target = true;
            cd_to = oldpwd;
            continue;
          }
          if (auto d = CdTarget(a, bases, &cd_to, seg.text)) {
            out.refusal = d;
            return out;
          }
          cd_target = true;
          if (!cd) bases = cd_to;  // git -C, tar -C: later paths are taken from there
          continue;
        }
        if (auto d = j.Arg(a, bases, args)) {
          out.refusal = d;
          return out;
        }
      }
      if (cd) {
        if (!cd_target) {  // cd alone goes home
          std::string c = j.home;
          if (c.empty() || (!j.Inside(c) && !DecidePathInScopeGranted(c, {}, j.scope).Allowed())) {
            Decision d = j.Shape(verdict::kNeverGranted, cap::kWrite, "", true);
            d.why = "这条命令换到了本工作区之外（~）：" + DecidePathInScopeGranted(c, {}, j.scope).why;
            out.refusal = d;
            return out;
          }
          cd_to = {c};
        }
        Dirs before = cur;
        if (!pipeline && !background) {
          if (loops > 0) {
            cur.clear();
          } else if (compound > 0 || or_seen) {
            Union(&cur, cd_to);
          } else {
            cur = cd_to;
          }
          if (cd_to.empty()) cur.clear();
          if (prog == "pushd") pushed.push_back(before);
          oldpwd = before;
        }
      } else if (system && prog == "popd" && !pipeline && !background) {
        Dirs before = cur;
        if (pushed.empty()) {
          cur.clear();
        } else {
          cur = pushed.back();
          pushed.pop_back();
        }
        if (compound > 0 || or_seen) Union(&cur, before);
        oldpwd = before;
      }
      for (int k = 0; k < sc.closes; ++k) Pop(&subshells, &cur);
    }
    return out;
  }

  // Where a change of directory goes, for every folder it may start from.
  // Leaving the workspace is judged like reading there; a folder that does
  // not exist leaves the change unknown.
  std::optional<Decision> CdTarget(const PathArg& a, const Dirs& bases, Dirs* to, std::string_view seg) const {
    to->clear();
    const std::string& t = a.word.Text();
    bool relative = NeedsBase(j.scope.os, t);
    if (relative && bases.empty()) return j.UnknownFolder(t);
    Dirs from = relative ? bases : Dirs{std::string()};
    for (const auto& base : from) {
      for (const auto& f : a.word.forms) {
        std::vector<std::string> cands;
        if (!j.Candidates(f, base, &cands)) return j.Unreadable(a.word.raw);
        for (const auto& p : cands) {
          std::string c = j.scope.os == platform::HostOs() ? ResolveRealPath(p, true) : CanonicalPathIn(p, {}, j.scope.os);
          if (j.scope.os == platform::HostOs() && IsCredentialPath(c)) return j.Credential(t, c, false);
          if (!j.Inside(c)) {
            Decision d = DecidePathInScopeGranted(c, GrantedTiers{}, j.scope);
            if (!d.Allowed()) {
              d.subject = j.whole;
              d.why = "这条命令换到了本工作区之外（" + std::string(a.word.raw) + "）：" + d.why;
              return d;
            }
          }
          if (j.scope.os == platform::HostOs() && !platform::IsFolder(c)) {
            // The change fails and the shell stays where it was.
            Union(to, bases);
            continue;
          }
          Union(to, {c});
        }
      }
    }
    (void)seg;
    return std::nullopt;
  }

  static void Pop(std::vector<Dirs>* stack, Dirs* cur) {
    if (stack->empty()) {
      cur->clear();
      return;
    }
    *cur = std::move(stack->back());
    stack->pop_back();
  }

  static void Assign(ShellVars* vars, const std::string& name, const ShellWord& value) {
    if (value.unreadable) {
      vars->Forget(name);
      return;
    }
    std::vector<std::string> values;
    for (const auto& f : value.forms) values.push_back(f.text);
    vars->Set(name, values);
  }
};

}  // namespace

bool IsPersistencePath(std::string_view c, std::string_view workspace, const std::optional<std::string>& gate_root) {
  if (c.empty()) return false;
  if (IsGitControlPath(c, workspace)) return true;
  // The agent's own configuration and gate roots: the run folders in the
  // gate root too (gate.json, the ask and verdict files, the journals are
  // written by the agent alone).
  if (IsAgentStatePath(c, gate_root)) return true;
  std::string home = CanonHome();
  if (home.empty() || !Below(home, c) || c == home) return false;
  auto rel = ElementsBelow(home, c);
  for (auto entry : kPersistHome) {
    const std::string name = HostWindows() ? base::CaseFold(entry) : std::string(entry);
    auto want = PathElements(name);
    if (want.size() > rel.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < want.size() && match; ++i) {
      if (want[i] == "*") continue;
      match = want[i] == rel[i];
    }
    if (match) return true;
  }
  return false;
}

LinePaths JudgeLinePaths(std::string_view line, const GrantedTiers& granted, const Scope& scope,
                         const CommandEnv& env, const std::optional<std::string>& start, bool writes) {
  Walker w{Judge{granted, scope, env, writes, CanonHome(), std::string(TrimBlank(line))}};
  return w.Run(line, start);
}

}  // namespace vocab
