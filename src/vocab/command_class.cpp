/*
 * Sorts a shell command line into one class, with classes compared by ClassRank. The text is
 * masked, lower-cased and matched in up to three spellings against an ordered rule table, unless a
 * word-by-word reading of the program settles it first. Floors for foreign programs, redirections,
 * environment variables and git options can then raise the result. A line of several steps is
 * judged both whole and step by step, and the two verdicts are reconciled. Under Windows rules a
 * further pass looks at cmdlets and cmd built-ins. The tables are constant, so calls share no
 * changing state.
 */
#include "vocab/command_class.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "vocab/escalation.h"
#include "vocab/ops_families.h"
#include "vocab/probes.h"
#include "vocab/program_args.h"
#include "vocab/shell_segments.h"
#include "vocab/shell_words.h"

namespace vocab {
namespace {

using Matcher = bool (*)(std::string_view);
using List = std::span<const std::string_view>;

// Fragments are compared with lower-cased text, so an entry with a capital letter could not match.
// A trailing blank is part of the fragment: it keeps "docker rm " from matching "docker rmi",
// which has its own entry.
constexpr std::string_view kListD[] = {
    "rm -rf", "rm -fr", "rm -r ", "rm --recursive", "shred ", "mkfs", "dd if=", "> /dev/sd",
    "drop database", "drop table", "truncate table", "git reset --hard", "git clean -fd",
    "git push --force", "git push -f", "docker volume rm", "docker volume prune",
    "docker system prune", "docker image prune", "docker container prune", "docker network prune",
    "docker builder prune", "docker rm ", "docker rmi ", "docker network rm",
    "docker compose down -v", "docker compose down --volumes", "git filter-branch",
    "git filter-repo", "git update-ref -d", "kubectl delete", "helm uninstall", "helm delete",
    "terraform destroy", "pulumi destroy"};
constexpr std::string_view kSysModify[] = {"defaults write", "spctl --master", "su -", "doas ", "visudo", "umount "};
constexpr std::string_view kPackageInstall[] = {"pip install", "pip3 install", "npm install", "npm i ",
                                                "yarn add", "go install", "cargo install", "gem install"};
// A hit on "rm " here is not final: ClassifyForms turns it into destructive when the options ask
// for recursion.
constexpr std::string_view kFileWrite[] = {"rm ", "cp ", "mv "};
constexpr std::string_view kNetworkAccess[] = {"ssh ", "nc ", "telnet ", "ncat ", "socat ",
                                               "sftp ", "curl ", "wget ", "git push"};
constexpr std::string_view kNetworkRead[] = {"git fetch", "git pull", "git clone", "git ls-remote",
                                             "git archive --remote"};
constexpr std::string_view kListB[] = {
    "go build", "go test", "go vet", "npm run build", "npm test", "npm run test", "pytest",
    "xcodebuild", "make ", "cargo build", "cargo test", "swift build", "swift test", "gradle ",
    "mvn ", "gradlew", "java ", "adb ", "xcrun ", "swiftc ", "xcbeautify", "fastlane ",
    "pod install", "pod update", "emulator ", "sdkmanager", "avdmanager", "apksigner", "zipalign",
    "bundletool", "kotlinc", "javac ", "scrcpy", "mysql ", "mysqldump", "psql ", "sqlite3 ",
    "redis-cli", "mongosh", "mkdir ", "touch ", "sort ", "uniq ", "awk ", "basename ", "dirname ",
    "realpath ", "diff ", "cmp ", "forge ", "cast ", "anvil", "chisel ", "hardhat", "truffle ",
    "ganache", "solc", "vyper ", "abigen", "slither", "mythril", "echidna", "halmos"};
constexpr std::string_view kArtifact[] = {"python ", "python3 ", "node ", "ruby ", "perl ", "osascript ",
                                          "pandoc ", "wkhtmltopdf", "libreoffice", "bash ", "sh ", "zsh "};
constexpr std::string_view kListR[] = {
    "ls", "cat ", "head ", "tail ", "grep ", "rg ", "find ", "wc ", "git status", "git log",
    "git diff", "pwd", "echo ", "which ", "stat ", "git remote get-url", "git remote -v",
    "git remote show", "git rev-parse", "git config --get", "git ls-files", "git blame",
    "git describe", "git symbolic-ref", "git for-each-ref", "git cat-file", "sw_vers", "uname",
    "hostname", "whoami", "arch", "locale", "uptime", "getconf", "command -v", "cd ", "ps ",
    "ps aux", "test ", "du ", "df ", "vm_stat", "netstat", "arp ", "lsof ", "lsof -", "top -",
    "pgrep ", "groups", "hostinfo", "system_profiler", "id -u", "id -g", "id -n", "file ", "mdls ",
    "tree ", "strings ", "otool ", "xxd ", "hexdump ", "od ", "nl ", "rev ", "cksum ", "shasum ",
    "md5 ", "md5sum ", "sha1sum ", "sha256sum ", "openssl dgst", "codesign -d", "codesign -v",
    "codesign --display", "codesign --verify", "plutil -p", "plutil -lint", "xattr -l", "xattr -p",
    "sips -g", "sips --getproperty", "readlink ", "cut ", "tr ", "column ", "jq ", "date -u",
    "date +", "date -r", "date -j", "date -v", "git show ", "git shortlog", "git worktree list",
    "git ls-remote", "git count-objects", "git verify-pack", "git name-rev", "git merge-base",
    "git diff-tree", "git rev-list", "git check-ignore", "git grep ", "git stash show",
    "git branch -a", "git branch -r", "git branch -v", "git branch --list", "git branch --all",
    "git branch --remotes", "git branch --contains", "git branch --show-current",
    "git branch --merged", "git branch --no-merged", "git tag -l", "git tag --list", "git tag -n",
    "git tag --contains", "git tag --points-at", "git tag --sort"};
// Adding or dropping an entry fails the build until the count here is changed too, so these lists
// cannot change size unnoticed.
static_assert(std::size(kListD) == 35 && std::size(kListB) == 63 && std::size(kListR) == 120);

// These count as read-only only when they are the entire command. "git branch" lists branches, but
// "git branch x" creates one, and "date" with an argument can set the clock, so neither belongs in
// kListR as a bare fragment.
constexpr std::array<std::string_view, 32> kExactReadOnly = {
    "cat", "ls", "pwd", "grep", "head", "tail", "wc", "find", "rg", "which", "whoami",
    "hostname", "uname", "arch", "uptime", "date", "sw_vers", "locale", "git remote",
    "git status", "git diff", "git log", "git branch", "git stash list", "id", "groups",
    "git tag", "jobs", "tree", "df", "vm_stat", "netstat"};

struct Rule {
  std::string_view cls;
  List patterns;
  Matcher matcher;
};

// The first row that hits decides, and a row's fragments are tried before its matcher, so the
// order is part of the meaning. "git push --force" hits kListD in the first row, ahead of the
// kNetworkAccess row that holds "git push"; "git ls-remote" stands in both kNetworkRead and
// kListR, and the earlier row wins. ClassifyForms lets the class from the program table take over
// at index 2, so the destructive and credential rows have to keep the first two places.
const std::array<Rule, 20> kRules = {{
    {cls::kDestructive, kListD, nullptr},
    {cls::kCredentialAccess, {}, MatchCredentialOrDevLogin},
    {cls::kSystemModification, kSysModify, MatchSystemModifyOrDevInstall},
    {cls::kSysops, {}, MatchOpsCLISysOps},
    {cls::kSysops, {}, MatchProcessSignal},
    {cls::kSysops, {}, MatchOwnershipChange},
    {cls::kSysops, {}, MatchDevSysOpsInstall},
    {cls::kDestructive, {}, MatchDevLoginDanger},
    {cls::kReadOnly, {}, MatchDevLoginRead},
    {cls::kPackageInstall, kPackageInstall, nullptr},
    {cls::kFileWrite, {}, MatchFindWriteAction},
    {cls::kFileWrite, kFileWrite, LocalOnlyTransfer},
    {cls::kBuildTest, {}, MatchFindExecAction},
    {cls::kBuildTest, {}, CurlLocalProbe},
    {cls::kNetworkRead, {}, DownloadOnlyTransfer},
    {cls::kNetworkAccess, kNetworkAccess, MatchOutboundOrDevPublish},
    {cls::kNetworkRead, kNetworkRead, nullptr},
    {cls::kBuildTest, kListB, MatchOpsCLILocal},
    {cls::kArtifactGeneration, kArtifact, nullptr},
    {cls::kReadOnly, kListR, nullptr},
}};

constexpr Matcher kReadOnlyProbes[] = {IsReadOnlyIpconfig, IsReadOnlyScutil, IsReadOnlySysctl,
                                       IsReadOnlyIfconfig, IsReadOnlySed,    IsReadOnlyOpsCLI};

// The text from its program word on: prefix words, assignments and reserved
// words skipped ("FOO=1 time ls -l" -> "ls -l").
std::string_view FromProgram(std::string_view text) {
  // The program word may not occur literally in the text; the text is then returned whole instead
  // of being cut at a wrong place.
  std::string w = SegmentProgramWord(text);
  if (w.empty()) return {};
  auto at = text.find(w);
  return at == std::string_view::npos ? text : text.substr(at);
}

// A fragment of a class below the exec tier lowers what a command may do,
// so it must name the program itself and end a word: "ls" is not found in
// "lsof" nor in "rmdir ls".
bool LowFragmentHit(std::string_view form, std::string_view fragment) {
  for (std::string_view f : {form, FromProgram(form)}) {
    if (f.substr(0, fragment.size()) != fragment) continue;
    // A fragment ending in a blank already closes its word, and a fragment as long as the text has
    // nothing after it.
    if (fragment.back() == ' ' || f.size() == fragment.size()) return true;
    char n = f[fragment.size()];
    // The character after the fragment decides whether the word goes on. "git log" matches "git
    // log --oneline" because a blank follows, while "arch" does not match "archive" because an "i"
    // follows. Capitals need no test, since the forms are lower-cased beforehand.
    bool word = (n >= 'a' && n <= 'z') || (n >= '0' && n <= '9') || n == '_' || n == '-' || n == '.';
    if (!word) return true;
  }
  return false;
}

bool FragmentHit(std::string_view form, std::string_view fragment, bool low) {
  // Low classes have to be found at the program itself. A higher class may also match further
  // inside the text, because overlooking it would rate the command too low.
  return low ? LowFragmentHit(form, fragment) : ContainsAtWordStart(form, fragment);
}

std::string JoinedWords(std::string_view s) {
  std::string out;
  for (auto w : ShellWords(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The text without quote characters and escaping backslashes: the words the
// shell really passes ("r\m" and "'rm'" are rm).
std::string Dequote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') continue;
    // The escaped character is copied without being looked at, so \" leaves a plain quote in the
    // output. A backslash at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
      continue;
    }
    out += c;
  }
  return out;
}

// Needs the text in its original letter case, because -c sets a configuration value while -C only
// changes the directory. Only options ahead of the subcommand are read: in "git -C /repo -c
// core.pager=x log" the -C skips /repo and the -c is then found. Comparing the first 12 characters
// also accepts --config-env=... with its value attached.
bool HasGitConfigOverride(std::string_view plain) {
  auto w = ShellWords(plain);
  if (w.empty() || !HeadIs(w[0], "git")) return false;
  for (std::size_t i = 1; i < w.size() && w[i][0] == '-'; ++i) {
    if (w[i] == "-c" || AsciiLower(w[i].substr(0, 12)) == "--config-env") return true;
    if (w[i] == "-C") ++i;
  }
  return false;
}

// Never lowers a class: one whose rank equals or exceeds the floor's is returned unchanged.
CommandClass RaiseTo(CommandClass c, std::string_view floor) {
  return ClassRank(c.str()) < ClassRank(floor) ? CommandClass(floor) : c;
}

// Environment variables that change which program runs, what it loads or
// which configuration it reads. Names are compared in upper case.
bool ChangesWhatRuns(std::string name) {
  for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  static constexpr std::string_view kHarmless[] = {
      "NODE_ENV", "NODE_NO_WARNINGS", "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTHONIOENCODING",
      "PYTHONHASHSEED", "PYTHONUTF8", "PYTHONWARNINGS", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",
      "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "GIT_TERMINAL_PROMPT", "LESSCHARSET"};
  // This has to come before the prefix test: NODE_ENV, PYTHONUNBUFFERED and GIT_AUTHOR_NAME would
  // otherwise be caught by NODE_, PYTHON and GIT_.
  if (std::find(std::begin(kHarmless), std::end(kHarmless), name) != std::end(kHarmless)) return false;
  static constexpr std::string_view kNames[] = {
      "HOME", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "GLOBIGNORE", "PAGER",
      "EDITOR", "VISUAL", "BROWSER", "SHELL", "TERMINFO", "TERMINFO_DIRS", "GREP_OPTIONS", "CLASSPATH",
      "ZDOTDIR", "INPUTRC", "HOSTALIASES", "LOCPATH", "NLSPATH", "TZDIR", "CURL_HOME", "WGETRC", "NETRC",
      "GNUPGHOME", "SSH_AUTH_SOCK", "FZF_DEFAULT_COMMAND", "KUBECONFIG", "TMUX", "RUSTC_WRAPPER", "CC", "CXX",
      "LD", "AR", "MAKEFLAGS", "MFLAGS", "GOPROXY", "GOFLAGS", "GOTOOLCHAIN", "CARGO_BUILD_RUSTC_WRAPPER"};
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  static constexpr std::string_view kPrefixes[] = {
      "LD_", "DYLD_", "GIT_", "BASH_FUNC_", "NPM_CONFIG_", "YARN_", "PNPM_", "PIP_", "UV_", "POETRY_", "PYTHON",
      "PERL", "RUBY", "GEM_", "BUNDLE_", "NODE_", "JAVA_", "_JAVA", "JDK_", "MAVEN_", "GRADLE_", "LESS", "MAN",
      "GCONV", "OPENSSL_", "DOCKER_", "AWS_", "XDG_", "SYSTEMD_", "SSH_", "SUDO_", "CARGO_", "RUSTUP_"};
  for (auto p : kPrefixes) {
    if (name.compare(0, p.size(), p) == 0) return true;
  }
  // Suffixes cover whole families of tool settings; "PATH" matches PATH itself as well as names
  // such as GOPATH.
  static constexpr std::string_view kSuffixes[] = {"PATH", "_OPTIONS", "_OPTS", "_HOME", "_CONFIG", "_CONF",
                                                   "_COMMAND", "_CMD", "_PAGER", "_EDITOR", "_ASKPASS", "_PRELOAD",
                                                   "_SHELL", "_PROGRAM", "_HOOK", "_DIR", "RC", "_FILE"};
  for (auto x : kSuffixes) {
    if (name.size() >= x.size() && name.compare(name.size() - x.size(), x.size(), x) == 0) return true;
  }
  return false;
}

bool IsLoopbackName(std::string_view host) {
  std::string h = AsciiLower(host);
  if (h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]") return true;
  return h.size() > 4 && h.compare(0, 4, "127.") == 0 &&
         std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// What the words of a line show beyond its text: environment variables set
// for a program (or for the rest of the line) that change what runs, bash's
// network redirections, and git reaching out or running a program of its
// caller's choice. The class is raised accordingly.
CommandClass LineFloors(std::string_view text, CommandClass c) {
  static const ShellVars kNoVars;
  for (const auto& seg : SplitLine(text)) {
    SimpleCommand sc = ReadSimpleCommand(seg.text, kNoVars, {}, {});
    std::vector<std::string> names;
    for (const auto& a : sc.assignments) names.push_back(a.first);
    std::vector<std::string> env_assign;
    // Assignments can stand before the command or among the prefix words passed on the way to the
    // program; both kinds end up in names and are tested alike.
    std::size_t p = ProgramIndex(sc.words, &env_assign);
    for (const auto& e : env_assign) names.push_back(e.substr(0, e.find('=')));
    if (p < sc.words.size()) {
      std::string prog(BaseAfterSlash(sc.words[p].Text()));
      if (prog == "export" || prog == "declare" || prog == "typeset" || prog == "local" || prog == "readonly") {
        for (std::size_t k = p + 1; k < sc.words.size(); ++k) {
          // For an unreadable word the raw text is used, so the variable name before the equals
          // sign still counts when the value cannot be worked out.
          std::string t = sc.words[k].unreadable ? sc.words[k].raw : sc.words[k].Text();
          if (t.find('=') != std::string::npos) names.push_back(t.substr(0, t.find('=')));
        }
      }
      if (prog == "git") {
        std::string sub;
        for (std::size_t k = p + 1; k < sc.words.size(); ++k) {
          const std::string& t = sc.words[k].Text();
          if (sub.empty() && !t.empty() && t[0] != '-') sub = t;
          // The long options name a program to run. The short -u is tied to clone and ls-remote
          // because in "git push -u" it merely sets the upstream branch.
          bool runs = t.rfind("--upload-pack", 0) == 0 || t.rfind("--receive-pack", 0) == 0 ||
                      t.rfind("--exec", 0) == 0 || (t == "-u" && (sub == "clone" || sub == "ls-remote"));
          if (runs) c = RaiseTo(c, cls::kNetworkAccess);
        }
      }
    }
    for (const auto& n : names) {
      if (ChangesWhatRuns(n)) c = RaiseTo(c, cls::kUnknown);
    }
    for (const auto& r : sc.redirects) {
      const std::string& t = r.target.raw;
      for (std::string_view dev : {"/dev/tcp/", "/dev/udp/"}) {
        if (t.compare(0, dev.size(), dev) != 0) continue;
        std::string host = t.substr(dev.size(), t.find('/', dev.size()) - dev.size());
        c = RaiseTo(c, IsLoopbackName(host) ? cls::kBuildTest : cls::kNetworkAccess);
      }
    }
  }
  return c;
}

// Declared early because it and ClassifyOneIn call each other: a sudo command is unwrapped in
// ClassifyForms, and its inner command goes back through ClassifyOneIn.
CommandClass ClassifyForms(const std::string& plain, const std::string& path, const std::string& git,
                           const CommandEnv& env, int depth, std::string_view known);

// Judges one text, which may be a single step or a whole line. The matching comes first, then the
// floors, then a second opinion on the dequoted text. depth is 0 for the text as given and 1 for
// its dequoted copy; the program table and the dequoting are used at depth 0 only, which keeps the
// dequoting from repeating. For blank text precise_out is not written, so callers have to
// initialise it.
CommandClass ClassifyOneIn(std::string_view text, const CommandEnv& env, int depth, bool* precise_out = nullptr) {
  std::string masked = MaskQuotedData(text);
  std::string plain = AsciiLower(TrimBlank(masked));
  if (plain.empty()) return CommandClass(cls::kUnknown);
  // Paths are normalised while the text still has its own letter case, and lower-cased afterwards
  // for matching.
  std::string path = AsciiLower(TrimBlank(env.NormalizeCommandPaths(TrimBlank(masked))));
  std::string git = StripGitGlobalFlags(plain);
  // A program whose words the table reads gives its class from them.
  bool precise = false;
  std::string_view known = depth == 0 ? ProgramClass(text, &precise) : std::string_view();
  if (precise_out) *precise_out = precise;
  CommandClass c = ClassifyForms(plain, path, git, env, depth, known);

  // What the text leaves unsaid never lowers the class below these floors.
  if (ClassRank(c.str()) < ClassRank(cls::kBuildTest)) {
    // A program that is not the system's own (./cat, a workspace script, a
    // computed name) may do anything.
    for (const auto& seg : SplitShellSegments(masked).segments) {
      std::string word = SegmentProgramWord(seg);
      if (!word.empty() && !env.IsSystemProgramWord(word)) {
        c = CommandClass(cls::kUnknown);
        break;
      }
    }
    // git -c can point the pager, hooks or aliases at any program.
    if (HasGitConfigOverride(TrimBlank(masked))) c = CommandClass(cls::kUnknown);
  }
  // Makes "echo hi > out.txt" a file write although echo is on the read-only list. The masked text
  // is used so that quoted data is not taken for a redirection.
  if (!FileRedirections(masked, env.os).empty()) c = RaiseTo(c, cls::kFileWrite);
  c = LineFloors(text, c);

  // Quotes and backslashes inside words do not hide a program from the
  // shell: judge the dequoted text too and keep the more severe class. A
  // program the table read already had its quotes removed.
  if (depth == 0 && !precise && masked.find_first_of("'\"\\") != std::string::npos) {
    std::string dq = Dequote(masked);
    // Equal text would only give the same verdict again. When the table has not read the program,
    // "r\m -r x" becomes "rm -r x" here, which hits "rm -r " in kListD.
    if (AsciiLower(TrimBlank(dq)) != plain) {
      // The dequoted text loses the quoting that made data blank, so it only
      // counts where it recognises something: it replaces an unknown class
      // and raises a known one.
      CommandClass d = ClassifyOneIn(dq, env, depth + 1);
      if (d.str() != cls::kUnknown) {
        if (c.str() == cls::kUnknown || ClassRank(d.str()) > ClassRank(c.str())) c = d;
      }
    }
  }
  return c;
}

CommandClass ClassifyForms(const std::string& plain, const std::string& path, const std::string& git,
                           const CommandEnv& env, int depth, std::string_view known) {
  if (DumpsWholeEnvironment(plain)) return CommandClass(cls::kCredentialAccess);
  SudoUnwrap su = SudoWrapped(plain);
  if (su.wrapped) {
    // sudo without a command to judge has no inner class to fall back on.
    if (su.bare) return CommandClass(cls::kSystemModification);
    CommandClass inner = ClassifyOneIn(su.inner, env, depth);
    // An inner command of rank 6 keeps its own class; with any other rank the result is sysops.
    // "sudo ls" is therefore sysops even though ls is on the read-only list.
    if (ClassRank(inner.str()) == 6) return inner;
    return CommandClass(cls::kSysops);
  }
  // A command the table knows but whose options it does not is at least
  // unknown, whatever the rules below make of its text.
  bool floor_unknown = known == cls::kUnknown;
  // With an unknown table class, a hit in kListR comes out as unknown, while a hit in kListD stays
  // destructive because the floor only raises.
  auto done = [&](std::string_view c) {
    return floor_unknown ? RaiseTo(CommandClass(c), cls::kUnknown) : CommandClass(c);
  };
  const std::string* forms[3] = {&plain, &path, &git};
  for (std::size_t r = 0; r < kRules.size(); ++r) {
    const auto& rule = kRules[r];
    // Past the destructive and credential rows, a program the table read
    // has its class from the table.
    if (r == 2 && !known.empty() && !floor_unknown) return CommandClass(known);
    bool low = ClassRank(rule.cls) < ClassRank(cls::kBuildTest);
    for (auto pat : rule.patterns) {
      // The path and git spellings are tried only where they differ from the plain text. The git
      // spelling lets "git -c /repo status" match "git status", which the option in between would
      // prevent; it is empty for other programs.
      bool hit = FragmentHit(plain, pat, low) || (path != plain && FragmentHit(path, pat, low)) ||
                 (!git.empty() && git != plain && FragmentHit(git, pat, low));
      if (hit) {
        // Catches recursion that the fixed fragments miss: "rm -v -r build" contains none of the
        // rm entries of kListD, but its -r option still makes it destructive.
        if (rule.cls == cls::kFileWrite && RmIsRecursive(plain)) return done(cls::kDestructive);
        return done(rule.cls);
      }
    }
    if (rule.matcher) {
      for (const auto* f : forms) {
        if (!f->empty() && rule.matcher(*f)) return done(rule.cls);
      }
    }
  }
  for (const auto* f : forms) {
    if (IsReadOnlyGitConfig(*f)) return done(cls::kReadOnly);
  }
  for (const auto* f : forms) {
    if (IsReadOnlyDefaults(*f)) return done(cls::kReadOnly);
  }
  for (const auto* f : forms) {
    for (auto probe : kReadOnlyProbes) {
      if (probe(*f)) return done(cls::kReadOnly);
    }
  }
  for (const auto* f : forms) {
    // Joining the words with single blanks lets "git   branch" equal the table entry "git branch".
    std::string j = JoinedWords(*f);
    if (std::find(kExactReadOnly.begin(), kExactReadOnly.end(), j) != kExactReadOnly.end()) {
      return done(cls::kReadOnly);
    }
  }
  return CommandClass(cls::kUnknown);
}

// Reconciles the verdict on the whole line with those on its steps. If the steps only read or
// write files, one write makes the result file write; otherwise the step of highest rank counts.
// The whole line's verdict wins only when it is known, ranks higher, and at least one step was not
// read word by word.
CommandClass Corroborate(const CommandClass& whole, const std::vector<std::string>& segments,
                         const CommandEnv& env) {
  CommandClass worst(cls::kReadOnly);
  bool all_read_or_write = true, any_write = false, all_precise = true;
  for (const auto& s : segments) {
    // Starts as false because a blank step leaves it unwritten, and such a step must not count as
    // read precisely.
    bool precise = false;
    CommandClass c = ClassifyOneIn(s, env, 0, &precise);
    all_precise = all_precise && precise;
    if (c.str() == cls::kFileWrite) {
      any_write = true;
    } else if (c.str() != cls::kReadOnly) {
      all_read_or_write = false;
    }
    if (ClassRank(c.str()) > ClassRank(worst.str())) worst = c;
  }
  CommandClass seg = all_read_or_write ? CommandClass(any_write ? cls::kFileWrite : cls::kReadOnly) : worst;
  // Every step read word by word: the fragments the whole text happens to
  // contain across steps say nothing more.
  if (whole.str() == cls::kUnknown || all_precise) return seg;
  return ClassRank(seg.str()) >= ClassRank(whole.str()) ? seg : whole;
}

}  // namespace

// Rebuilds a git command from its subcommand on, joined with single blanks: "git -c /repo log -3"
// gives "git log -3". The result is empty for another program or when no subcommand follows the
// options.
std::string StripGitGlobalFlags(std::string_view text) {
  auto w = ShellWords(text);
  if (w.size() < 2 || !HeadIs(w[0], "git")) return {};
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i][0] != '-') {
      std::string out = "git";
      for (std::size_t j = i; j < w.size(); ++j) {
        out += ' ';
        out += w[j];
      }
      return out;
    }
    // Both options take the next word as their value; without the skip, /repo would be mistaken
    // for the subcommand.
    if (w[i] == "-c" || w[i] == "-C") ++i;
  }
  return {};
}

bool RmIsRecursive(std::string_view text) {
  auto w = ShellWords(text);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!HeadIs(w[i], "rm")) continue;
    for (std::size_t j = i + 1; j < w.size() && w[j][0] == '-'; ++j) {
      if (w[j] == "--recursive") return true;
      // Short options may be bundled, so -fR counts. Words starting with two dashes are kept out
      // of the letter search, because --force also contains an r.
      if (w[j].substr(0, 2) != "--" && w[j].find_first_of("rR") != std::string_view::npos) return true;
    }
  }
  return false;
}

// The rows using this and MatchFindExecAction stand above kListR, whose "find " entry would
// otherwise make "find . -delete" read-only.
bool MatchFindWriteAction(std::string_view text) {
  auto a = FindMutatingPredicateIn(text).action;
  return a == "delete" || a == "write";
}

bool MatchFindExecAction(std::string_view text) { return FindMutatingPredicateIn(text).action == "exec"; }

CommandClass ClassifyLineIn(std::string_view command, const CommandEnv& env);

// What a PowerShell cmdlet or a cmd built-in does, for the steps of a
// line run under Windows rules; empty when the step is neither. Cmdlets
// run inside PowerShell, where no shim sees them.
std::string_view WindowsStepClass(std::string_view segment) {
  std::vector<std::string> w = WindowsWords(segment);
  if (w.empty()) return {};
  std::string program = AsciiLower(w[0]);
  // Lets curl.exe match the entry curl. The length test keeps a word that is just ".exe" from
  // becoming empty.
  if (program.size() > 4 && program.ends_with(".exe")) program.resize(program.size() - 4);
  std::string lower = AsciiLower(segment);
  static constexpr std::string_view kWeb[] = {"invoke-webrequest", "iwr", "invoke-restmethod", "irm", "curl",
                                              "wget", "start-bitstransfer"};
  // The .NET web classes are looked for anywhere in the step, since there the first word is not
  // the name of a download command.
  bool web = std::find(std::begin(kWeb), std::end(kWeb), program) != std::end(kWeb) ||
             lower.find("net.webclient") != std::string::npos || lower.find("net.http.httpclient") != std::string::npos;
  if (web) {
    // Sending a body or a file, or any method but GET and HEAD, pushes data out.
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::string a = AsciiLower(w[i]);
      if (a == "-infile" || a == "-body" || a == "-form" || a == "-uploadfile" || a == "-uploadstring" ||
          lower.find(".upload") != std::string::npos) {
        return cls::kNetworkAccess;
      }
      // "iwr URL -Method Post" becomes network access, while Get and Head leave it a network read.
      // A method option without a following word is ignored.
      if ((a == "-method" || a == "-custommethod") && i + 1 < w.size()) {
        std::string m = AsciiLower(w[i + 1]);
        if (m != "get" && m != "head") return cls::kNetworkAccess;
      }
    }
    return cls::kNetworkRead;
  }
  // Cmdlets, their short aliases and cmd built-ins share one list, compared with the lower-cased
  // first word only.
  static constexpr std::string_view kFileOps[] = {
      "del", "erase", "rd", "rmdir", "remove-item", "ri", "move", "move-item", "mi", "mkdir", "md", "copy",
      "copy-item", "cpi", "xcopy", "robocopy", "ren", "rename", "rename-item", "rni", "set-content",
      "add-content", "ac", "clear-content", "clc", "out-file", "new-item", "ni", "tee-object", "clear-item",
      "set-item"};
  if (std::find(std::begin(kFileOps), std::end(kFileOps), program) != std::end(kFileOps)) return cls::kFileWrite;
  return {};
}

CommandClass ClassifyCommandIn(std::string_view command, const CommandEnv& env) {
  CommandClass c = ClassifyLineIn(command, env);
  // Outside Windows the line's class is final; the words below, such as move or copy, get no
  // special meaning there.
  if (env.os != platform::Os::kWindows) return c;
  auto segments = SplitLine(WithoutHereDocBodies(command));
  for (const auto& seg : segments) {
    std::string_view w = WindowsStepClass(seg.text);
    if (w.empty()) continue;
    // A line of one cmdlet is what the cmdlet does; in a longer line the
    // steps not recognised still need what unknown programs need.
    bool alone = segments.size() == 1 && c.str() == cls::kUnknown;
    // A lone "remove-item x" that the general rules leave unknown becomes file write. With an
    // unrecognised second step, the class changes only if file write ranks above what the line
    // already has.
    if (alone || ClassRank(w) > ClassRank(c.str())) c = CommandClass(w);
  }
  return c;
}

CommandClass ClassifyLineIn(std::string_view command, const CommandEnv& env) {
  // Steps of the line (the bodies of here-documents are data, not steps).
  std::string line = WithoutHereDocBodies(command);
  // Holds the line's own steps first and then those inside command substitutions. "echo $(rm x)"
  // thus gives two segments, and the rm can raise a line that starts with a harmless echo.
  std::vector<std::string> segments;
  for (auto& s : SplitLine(line)) segments.push_back(std::move(s.text));
  // A command substitution runs a command of its own, also in the body of
  // a here-document.
  for (const auto& body : CommandSubstitutions(command)) {
    for (auto& s : SplitLine(body)) segments.push_back(std::move(s.text));
  }
  CommandClass whole = ClassifyOneIn(line, env, 0);
  // With a single segment the whole text is that step, so there is nothing to reconcile.
  if (segments.size() > 1) return Corroborate(whole, segments, env);
  return whole;
}

CommandClass ClassifyCommand(std::string_view command) { return ClassifyCommandIn(command, CommandEnv{}); }

}  // namespace vocab
