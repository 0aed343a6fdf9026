/*
 * Turns a command line into a Decision: allow, need_grant or never_granted, with the tier it needs
 * and a reason to show the user. DecideRuntimeCommand judges the line as written and again with
 * aliased program names replaced; both passes go through DecideCommandInScope, which sets up the
 * context and a budget and enters DecideNested. That function judges the line with DecideIn, then
 * keeps the most severe result among it, the hazards found and the lines it would run, which are
 * judged recursively. DecideIn checks places first and ends in DecideCommand, which weighs the
 * class and the grants without looking at where paths lie. The order matters, because a grant must
 * not hide a refusal that rests on a place.
 */
#include "vocab/command_decision.h"

#include <algorithm>
#include <cctype>

#include "vocab/command_class.h"
#include "vocab/credential_roots.h"
#include "vocab/line_paths.h"
#include "vocab/nested_runs.h"
#include "vocab/ops_families.h"
#include "vocab/shell_segments.h"
#include "vocab/shell_words.h"
#include "vocab/tool_patterns.h"
#include "vocab/win_line.h"

namespace vocab {
namespace {

// Shared reason of the delete, rename and Windows file checks when the scope has no known root.
constexpr std::string_view kUnknownBoundary = "这一趟不知道自己的工作区边界在哪 —— 不知道边界时什么都不放行";

// Takes the part of the first word after the last slash of either kind, so "/bin/rm -r x" gives
// "rm". Case is kept, so "RM" does not equal "rm" in the callers' comparisons. A blank command
// gives "".
std::string ProgramName(std::string_view command) {
  auto w = ShellWords(TrimBlank(command));
  if (w.empty()) return {};
  std::string_view f = w[0];
  auto p = f.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? f : f.substr(p + 1));
}

// Compares whole words and starts at index 1, so the program's own name does not count and
// "-delete" is not found inside a longer word.
bool HasFieldExactly(std::string_view command, std::string_view field) {
  auto w = ShellWords(TrimBlank(command));
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == field) return true;
  }
  return false;
}

std::string JoinWords(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// "~user/..." names another user's home: its real place is unknown here.
bool TildeUser(std::string_view s) { return s.size() > 1 && s[0] == '~' && s[1] != '/'; }

// Fills in everything but subject and why, which the caller sets afterwards. Assigning the result
// over an existing Decision therefore clears both. An empty tier means that no grant is named that
// would lift the decision.
Decision Shaped(std::string_view verdict, std::string_view capability, std::string_view tier, std::string_view cls,
                bool scope_violation) {
  Decision d;
  d.verdict = std::string(verdict);
  d.capability = Capability(capability);
  d.tier = PermKey(tier);
  d.command_class = CommandClass(cls);
  d.scope_violation = scope_violation;
  return d;
}

// An operand in the agent's own configuration or gate root.
Decision AgentState(std::string_view operand, std::string_view real, std::string_view subject) {
  // scope_violation is set although the operand may lie inside the workspace: it makes DecideIn
  // and the step loops return this refusal at once instead of weighing it against tiers.
  Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, "", "", true);
  d.subject = std::string(subject);
  d.why = "要动的（" + std::string(operand) + "）是执行体自己的状态（" + std::string(real) +
          "：配置、授权上下文、判决通道与流水）—— 和 .git 一样，Runtime 改不了它们";
  return d;
}

Decision UnknownFolder(std::string_view operand, std::string_view subject) {
  // Reached for relative operands only. An absolute operand can still be placed after a change of
  // folder, so the callers go on to resolve it.
  Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
  d.subject = std::string(subject);
  d.why = "这条命令先换了目录（cd / pushd / popd），后面的（" + std::string(operand) +
          "）落在哪里判不出来 —— 判不出边界时不放行";
  return d;
}

// The operand made absolute: relative ones against the working folder.
// Deletions and renames act on the last element itself, so a link there is
// not followed (unless the operand ends in "/").
std::string Resolve(std::string_view operand, const Scope& scope, const std::string& wd, bool follow_last = true) {
  std::string_view o = TrimBlank(operand);
  if (scope.os == platform::Os::kWindows && !o.empty() && o[0] != '~') {
    // "build\" and "build\." name the folder, not a link in its place.
    const std::size_t cut = o.find_last_of("\\/");
    std::string_view last = cut == std::string_view::npos ? o : o.substr(cut + 1);
    bool follow = follow_last || last.empty() || last == "." || last == "..";
    return CanonicalWindowsPath(o, wd.empty() ? scope.root : wd, scope.os, follow);
  }
  // A "~" operand is not relative: it is expanded from the home folder, not joined to the working
  // folder. Under Windows rules a drive path also counts as absolute.
  bool relative = !o.empty() && o[0] != '/' && o[0] != '~' && !(scope.os == platform::Os::kWindows && WinAbsPathShaped(o));
  // The plain canonical form serves when links are to be followed, and also when the scope belongs
  // to another system than the host, whose disk says nothing about links there. The code below
  // handles the remaining case, a last element that must stay a link.
  if (follow_last || scope.os != platform::HostOs() || o.empty()) {
    if (relative) return CanonicalPathIn(o, wd.empty() ? scope.root : wd, scope.os);
    return CanonicalPathIn(o, {}, scope.os);
  }
  std::string abs(o);
  if (abs[0] == '~') {
    std::string home = OsUserHome();
    abs = home + (abs.size() > 1 ? "/" + abs.substr(1) : std::string());
  } else if (relative) {
    abs = (wd.empty() ? scope.root : wd) + "/" + abs;
  }
  // An operand ending in "/", "." or ".." names the folder itself, so the link is followed after
  // all. With a link at /ws/out, "/ws/out" stays /ws/out and is judged as the link, while
  // "/ws/out/" is judged by the place it points to.
  std::string_view last = std::string_view(abs).substr(abs.find_last_of('/') + 1);
  bool follow = abs.back() == '/' || last == "." || last == ".." || last.empty();
  return ResolveRealPath(abs, follow);
}

// A resolved path in the workspace (not resolved again: a link named last
// stays the link).
bool InScope(const Scope& scope, const std::string& c) {
  // For another system's scope the text rules of Scope::Contains decide. On the host the path must
  // equal the root or lie under it. An empty path, as from a failed resolution, counts as outside,
  // so the callers refuse it.
  if (scope.os != platform::HostOs()) return scope.Contains(c);
  return !c.empty() && (c == scope.root || PathUnder(scope.root, c, scope.os));
}

// Gives the order used wherever decisions are compared. A verdict other than the two named here
// counts as 0, the same as allow.
int Severity(const Decision& d) {
  if (d.verdict == verdict::kNeverGranted) return 2;
  if (d.verdict == verdict::kNeedGrant) return 1;
  return 0;
}

// The more severe of two decisions: never_granted over need_grant over
// allow; between two of one verdict, the higher tier; else the first.
const Decision& Worse(const Decision& a, const Decision& b) {
  // On a full tie the first argument wins, so the reason found first is the one shown. The result
  // refers to one of the arguments; when one is a temporary it must be copied within the same
  // expression, as "d = Worse(d, ...)" does.
  if (Severity(b) != Severity(a)) return Severity(b) > Severity(a) ? b : a;
  return PermRank(b.tier.str()) > PermRank(a.tier.str()) ? b : a;
}

// Leaves the tier empty and keeps the class the line itself has, which need not be a credential
// class. The path that caused the refusal goes into the reason, while the subject stays the whole
// command.
Decision CredentialRefusal(std::string_view command, std::string_view path, const CommandEnv& env) {
  Decision d;
  d.verdict = std::string(verdict::kNeverGranted);
  d.capability = Capability(cap::kCredential);
  d.command_class = ClassifyCommandIn(command, env);
  d.subject = std::string(TrimBlank(command));
  d.why = "这条命令要碰凭据（" + std::string(path) + "）—— 凭据从来不属于任何一档长期授权";
  return d;
}

// Quotes and escaping backslashes removed, as the shell passes the words.
std::string Dequoted(std::string_view s) {
  // A path can be split by quotes and still reach the program whole: /a/"b"\c becomes /a/bc. A
  // doubled backslash before a letter leaves one, and a backslash at the very end is kept.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\'') continue;
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\\') continue;
    out += s[i];
  }
  return out;
}

// Tells JudgeLinePaths whether the paths of the line are to be judged as written to. Dangerous
// classes count as writing too, because a deletion changes files as much as a write does.
bool WritesFiles(const CommandClass& c) {
  Capability cap = ClassCapability(c.str());
  return cap.str() == cap::kWrite || cap.str() == cap::kDangerous;
}

// Holds references, so the grants, environment and scope must outlive every call that receives it.
// DecideCommandInScope keeps its environment copy in a local for this reason.
struct Ctx {
  const GrantedTiers& granted;
  const CommandEnv& env;
  const Scope& scope;
};


// --- file operations of cmd's built-ins and PowerShell's cmdlets ----------
// They run inside cmd or PowerShell, where no shim sees them: the paths they
// write, delete or move are judged here, as rm, mv, cp and mkdir are.

enum class WinOpKind { kNone, kDelete, kWriteAll, kWriteFirst, kCopy, kRename };

// Expects a lower-cased name without ".exe". The kinds differ in which operands change: a move
// alters its source as well as its destination, so all count; a copy alters just the destination;
// for set-content and its like the words after the first may be data.
WinOpKind WinOpOf(std::string_view program) {
  static constexpr std::pair<std::string_view, WinOpKind> kOps[] = {
      {"del", WinOpKind::kDelete},           {"erase", WinOpKind::kDelete},
      {"rd", WinOpKind::kDelete},            {"rmdir", WinOpKind::kDelete},
      {"remove-item", WinOpKind::kDelete},   {"ri", WinOpKind::kDelete},
      {"rm", WinOpKind::kDelete},            {"move", WinOpKind::kWriteAll},
      {"move-item", WinOpKind::kWriteAll},   {"mi", WinOpKind::kWriteAll},
      {"mv", WinOpKind::kWriteAll},          {"mkdir", WinOpKind::kWriteAll},
      {"md", WinOpKind::kWriteAll},          {"copy", WinOpKind::kCopy},
      {"copy-item", WinOpKind::kCopy},       {"cpi", WinOpKind::kCopy},
      {"cp", WinOpKind::kCopy},              {"xcopy", WinOpKind::kCopy},
      {"robocopy", WinOpKind::kCopy},        {"ren", WinOpKind::kRename},
      {"rename", WinOpKind::kRename},        {"rename-item", WinOpKind::kRename},
      {"rni", WinOpKind::kRename},           {"set-content", WinOpKind::kWriteFirst},
      {"add-content", WinOpKind::kWriteFirst}, {"ac", WinOpKind::kWriteFirst},
      {"clear-content", WinOpKind::kWriteFirst}, {"clc", WinOpKind::kWriteFirst},
      {"out-file", WinOpKind::kWriteFirst},  {"new-item", WinOpKind::kWriteFirst},
      {"ni", WinOpKind::kWriteFirst},        {"tee-object", WinOpKind::kWriteFirst},
      {"clear-item", WinOpKind::kWriteFirst}, {"set-item", WinOpKind::kWriteFirst}};
  for (const auto& [name, kind] : kOps) {
    if (program == name) return kind;
  }
  return WinOpKind::kNone;
}

struct WinFileOp {
  WinOpKind kind = WinOpKind::kNone;
  bool unreadable = false;  // an operand is only known when the line runs
  std::vector<std::string> targets;
};

// The paths one cmd built-in or PowerShell cmdlet writes, deletes or moves.
WinFileOp WinFileOperands(std::string_view segment) {
  WinFileOp out;
  std::vector<std::string> w = WindowsWords(segment);
  if (w.empty()) return out;
  std::string program = AsciiLower(w[0]);
  // "robocopy.exe" is looked up as "robocopy". The length test keeps a word that is just ".exe"
  // from becoming empty.
  if (program.size() > 4 && program.ends_with(".exe")) program.resize(program.size() - 4);
  out.kind = WinOpOf(program);
  if (out.kind == WinOpKind::kNone) return out;
  // Parameters whose value names a path, and those whose value is data.
  static constexpr std::string_view kPathParams[] = {"-path", "-literalpath", "-lp", "-pspath", "-filepath",
                                                     "-destination", "-name", "-newname"};
  // The value after one of these is skipped, so "set-content a.txt -value b" writes a.txt alone. A
  // parameter in neither list is taken for a switch and the next word stays an operand: in
  // "remove-item -recurse build" the target is build.
  static constexpr std::string_view kDataParams[] = {
      "-value", "-itemtype", "-type", "-encoding", "-filter", "-include", "-exclude", "-credential",
      "-stream", "-erroraction", "-ea", "-warningaction", "-wa", "-width", "-delimiter", "-inputobject",
      "-outvariable", "-ov", "-errorvariable", "-ev", "-depth", "-attributes", "-readcount"};
  std::vector<std::string> positional;
  std::string destination, new_name;
  for (std::size_t i = 1; i < w.size(); ++i) {
    const std::string& a = w[i];
    if (a.empty()) continue;
    // "/s" or "/q" is dropped as a switch, while a word with a second slash, such as "/a/b", goes
    // on as a path.
    if (a[0] == '/' && a.size() <= 9 && a.find_first_of("\\/", 1) == std::string::npos) continue;  // a cmd switch
    if (a[0] == '-') {
      std::string p = AsciiLower(a);
      if (auto colon = p.find(':'); colon != std::string::npos) p.resize(colon);  // -Path:value
      bool path = std::find(std::begin(kPathParams), std::end(kPathParams), p) != std::end(kPathParams);
      bool data = std::find(std::begin(kDataParams), std::end(kDataParams), p) != std::end(kDataParams);
      if ((path || data) && a.find(':') == std::string::npos && i + 1 < w.size()) {
        ++i;
        if (p == "-destination") {
          destination = w[i];
        } else if (p == "-newname") {
          new_name = w[i];
        } else if (path) {
          // A named path goes to the front, ahead of positional words that came earlier. In
          // "set-content hello -path a.txt" the list becomes a.txt, hello, and the kind that
          // writes its first operand picks a.txt.
          positional.insert(positional.begin(), w[i]);
        }
      }
      continue;
    }
    if (a == "+") continue;  // copy a + b c
    positional.push_back(a);
  }
  switch (out.kind) {
    case WinOpKind::kNone:
      break;
    case WinOpKind::kDelete:
    case WinOpKind::kWriteAll:
      out.targets = positional;
      if (!destination.empty()) out.targets.push_back(destination);
      break;
    case WinOpKind::kWriteFirst:
      if (!positional.empty()) out.targets.push_back(positional.front());
      break;
    case WinOpKind::kCopy:
      // The sources are only read; the last place named receives the copy.
      if (!destination.empty()) {
        // A named destination wins. Otherwise "copy a b" writes b, and "copy a" alone writes into
        // the current folder, shown as ".", which then has to lie in the workspace like any other
        // target.
        out.targets.push_back(destination);
      } else if (positional.size() >= 2) {
        out.targets.push_back(positional.back());
      } else if (!positional.empty()) {
        out.targets.emplace_back(".");
      }
      break;
    case WinOpKind::kRename:
      if (!positional.empty()) {
        const std::string& source = positional.front();
        if (new_name.empty() && positional.size() >= 2) new_name = positional[1];
        out.targets.push_back(source);
        if (!new_name.empty()) {
          // The new name is taken relative to the source's folder, not the working folder: "ren
          // sub\\a.txt b.txt" gives the targets sub\\a.txt and sub\\b.txt. Both are judged, since
          // the one disappears and the other appears.
          auto slash = source.find_last_of("\\/");
          out.targets.push_back(slash == std::string::npos ? new_name : source.substr(0, slash + 1) + new_name);
        }
      }
      break;
  }
  for (const auto& t : out.targets) {
    // %VAR%, !VAR!, $var, $(...), @(...), `...` and script blocks are only
    // known when the line runs.
    if (t.find_first_of("%!$`@{}()") != std::string::npos) out.unreadable = true;
  }
  return out;
}

// A Windows path that names a drive without a folder ("C:foo") or the root
// of the current drive ("\foo"): where it lies depends on state not seen.
bool DriveRelative(std::string_view p) {
  // "C:" and "C:foo" count, "C:\\foo" does not. A single leading backslash counts, while two start
  // a network path and do not. The cast is needed because isalpha is undefined for negative char
  // values.
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
    return p.size() == 2 || (p[2] != '\\' && p[2] != '/');
  }
  return !p.empty() && p[0] == '\\' && !(p.size() > 1 && p[1] == '\\');
}

Decision OutsideWrite(std::string_view op, const std::string& real, const Scope& scope, std::string_view subject) {
  Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
  d.subject = std::string(subject);
  d.why = "要写的（" + std::string(op) + "）落在本工作区之外（" + real + " 不在 " + scope.root +
          " 里）—— 工作区之间不互通，改别处的东西永远只有当次确认一条路";
  return d;
}

// The targets of a writing built-in or cmdlet: each in the workspace
// (writing there needs write), never outside it.
Decision DecideWriteTargets(const std::vector<std::string>& targets, const Ctx& x, const WorkDir& wd) {
  const Scope& scope = x.scope;
  std::string subject = JoinWords(targets, " ");
  // Each target is checked before the grant is looked at, so the write tier cannot lift a refusal.
  // The first target that fails decides the reason. A relative target in an unknown folder must be
  // turned away before Resolve, which would otherwise place it under the workspace root.
  for (const auto& op : targets) {
    bool relative = op[0] != '~' && op[0] != '/' && op[0] != '\\' &&
                    !(scope.os == platform::Os::kWindows && WinAbsPathShaped(op));
    if (relative && !wd) return UnknownFolder(op, subject);
    std::string c = Resolve(op, scope, wd ? *wd : std::string(), false);
    // Asked before the workspace test, so a target in the agent's own state gets that reason
    // wherever the state folder lies.
    if (scope.os == platform::HostOs() && IsAgentStatePath(c, scope.gate_root)) return AgentState(op, c, subject);
    if (!InScope(scope, c)) return OutsideWrite(op, c, scope, subject);
  }
  std::string label = PermKey(tier::kWrite).Label();
  if (IsGranted(x.granted, tier::kWrite)) {
    Decision d = Shaped(verdict::kAllow, cap::kWrite, tier::kWrite, cls::kFileWrite, false);
    d.subject = subject;
    d.why = "要写的都在本工作区之内，「" + label + "」已授权";
    return d;
  }
  Decision d = Shaped(verdict::kNeedGrant, cap::kWrite, tier::kWrite, cls::kFileWrite, false);
  d.subject = subject;
  d.why = "这条命令要在工作区内写文件，而这一趟没有批到「" + label + "」";
  return d;
}

std::optional<Decision> DecideWinFileOp(std::string_view segment, const Ctx& x, const WorkDir& wd) {
  WinFileOp op = WinFileOperands(segment);
  // Output redirections write their targets whatever the program is.
  // A backslash is a folder separator there, not an escape.
  std::string slashed(segment);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // In "type a > b" the program is not in the table, but the redirection writes b; the kind then
  // becomes kWriteAll so that b is judged. For a known program the redirection target joins the
  // operands already found.
  for (const auto& r : FileRedirections(slashed, platform::Os::kWindows)) {
    if (r.target.empty()) continue;
    if (op.kind == WinOpKind::kNone) op.kind = WinOpKind::kWriteAll;
    if (r.target.find_first_of("%!$`@{}()") != std::string::npos) op.unreadable = true;
    op.targets.push_back(r.target);
  }
  if (op.kind == WinOpKind::kNone || op.targets.empty()) return std::nullopt;
  std::string subject(TrimBlank(segment));
  if (!x.scope.Known()) {
    Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
    d.subject = subject;
    d.why = std::string(kUnknownBoundary);
    return d;
  }
  bool drive_relative =
      std::any_of(op.targets.begin(), op.targets.end(), [](const std::string& t) { return DriveRelative(t); });
  // The place cannot be worked out from the text, so no attempt is made to resolve it. The answer
  // is need_grant at the danger tier and not a refusal, because the path may well turn out to lie
  // inside the workspace.
  if (op.unreadable || drive_relative) {
    Decision d = Shaped(verdict::kNeedGrant, cap::kDangerous, tier::kDanger, cls::kDestructive, false);
    d.subject = subject;
    d.why = "要写、删或搬的路径里有变量、子表达式或只写了盘符，落在哪里要到运行时才知道 —— 判不出落在哪里的改动按「" +
            PermKey(tier::kDanger).Label() + "」处理";
    return d;
  }
  // A deletion deletes its operands; a redirection after it writes a file.
  std::vector<std::string> deleted, written = op.targets;
  // For a deletion the whole target list moves to deleted, a redirection target included, and goes
  // through the stricter delete rules, which also refuse the workspace root itself.
  if (op.kind == WinOpKind::kDelete) std::swap(deleted, written);
  Decision d = deleted.empty() ? DecideWriteTargets(written, x, wd)
                               : DecideDeleteIn(deleted, x.granted, false, x.scope, wd);
  d.subject = subject;
  return d;
}

// cmd accepts "cd\\x" and "cd.." without a space, so they arrive as one word and need the prefix
// tests.
bool ChangesFolder(std::string_view segment) {
  std::vector<std::string> w = WindowsWords(segment);
  if (w.empty()) return false;
  std::string p = AsciiLower(w[0]);
  return p == "cd" || p == "chdir" || p == "pushd" || p == "popd" || p == "set-location" || p == "sl" ||
         p == "push-location" || p == "pop-location" || p.starts_with("cd\\") || p.starts_with("cd..");
}

// The file operations among the steps of a line run under Windows rules,
// each judged in the folder it runs in; the most severe, or nullopt when
// the line has none.
std::optional<Decision> DecideWinFileOps(std::string_view command, const Ctx& x, const WorkDir& wd) {
  std::optional<Decision> worst;
  // Holds the folder of the current step; a WorkDir without a value means it is unknown. In "del a
  // & cd x & del b", a is judged in the starting folder, but b follows the change and is refused
  // as a relative path in an unknown folder. Later absolute paths can still be judged.
  WorkDir dir = wd;
  for (const auto& seg : SplitLine(command)) {
    if (auto d = DecideWinFileOp(seg.text, x, dir)) {
      if (!worst || Severity(*d) > Severity(*worst) ||
          (Severity(*d) == Severity(*worst) && PermRank(d->tier.str()) > PermRank(worst->tier.str()))) {
        worst = std::move(d);
      }
      // A scope violation cannot be outranked here, so the remaining steps need no look.
      if (worst->scope_violation) break;
    }
    if (ChangesFolder(seg.text)) dir = WorkDir();
  }
  if (worst) worst->subject = std::string(TrimBlank(command));
  return worst;
}

// A line of several steps that deletes something step by step: each step
// judged in the folder it runs in, the most severe kept.
std::optional<Decision> DecideCompoundDelete(std::string_view command, const Ctx& x,
                                             const std::vector<WorkDir>& dirs) {
  // Returns nullopt when the line is not a sequence of steps with a deletion in it, and DecideIn
  // then judges it by its class. Pipelines are left out, because their parts run together and not
  // one after another.
  auto segs = SplitLine(command);
  bool pipe = std::any_of(segs.begin(), segs.end(), [](const LineSegment& s) { return s.before == "|"; });
  if (pipe || segs.size() < 2) return std::nullopt;
  if (std::none_of(segs.begin(), segs.end(), [](const LineSegment& s) { return IsDeleteVerbSegment(s.text); })) {
    return std::nullopt;
  }
  bool seen_delete = false, unreadable = false, kept_any = false;
  Decision kept;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i].text;
    // dirs must be in step with SplitLine: entry i is the folder of step i. A step beyond its end
    // gets an unknown folder, so a relative deletion there is refused instead of being placed
    // under the root.
    WorkDir wd = i < dirs.size() ? dirs[i] : WorkDir();
    Decision d;
    if (DeleteOps del = DeleteOperands(seg); del.ok) {
      d = DecideDeleteIn(del.operands, x.granted, IsFindDeleteCommand(seg), x.scope, wd);
      seen_delete = true;
    } else if (IsDeleteVerbSegment(seg)) {
      // A delete step whose operands cannot be read makes the per-step result unusable in the end.
      // The loop still goes on, since a later step may break the boundary, and that refusal has to
      // win.
      unreadable = true;
      continue;
    } else {
      // The paths of every step were judged with the whole line (its
      // folders and variables); what is left is the step's tier.
      d = DecideCommand(NormalizeHomeSpellings(seg), x.granted, x.env);
    }
    if (d.scope_violation) {
      d.subject = std::string(TrimBlank(command));
      d.why = "复合命令里的这一段（" + seg + "）：" + d.why;
      return d;
    }
    // On a tie the earlier step stays. For "rm a && rm b" inside the workspace without the write
    // grant, both steps are need_grant at the same tier, and the reason shown is that of "rm a"
    // with a count of 2 steps.
    if (!kept_any || Severity(d) > Severity(kept) ||
        (Severity(d) == Severity(kept) && PermRank(d.tier.str()) > PermRank(kept.tier.str()))) {
      kept = d;
      kept_any = true;
    }
  }
  if (!seen_delete || unreadable || !kept_any) return std::nullopt;
  std::string n = std::to_string(segs.size());
  kept.subject = std::string(TrimBlank(command));
  if (kept.Allowed()) {
    kept.why = "复合命令共 " + n + " 段，逐段判完最严的一段落「" + kept.tier.Label() + "」且已授权：" + kept.why;
  } else {
    kept.why = "复合命令共 " + n + " 段，逐段判完最严的一段：" + kept.why;
  }
  return kept;
}

// Judges one line without following the lines it would run. The checks go from refusals by place,
// through system targets and foreign state folders, to the tiers. A check that answers need_grant
// or allow must stay behind those that can refuse, or it would end the judgement too early.
Decision DecideIn(std::string_view raw, const Ctx& x, const WorkDir& wd) {
  std::string command = NormalizeHomeSpellings(raw);
  std::string trimmed(TrimBlank(command));
  const Scope& scope = x.scope;

  if (!scope.Known()) {
    // Without a boundary only credentials, in any spelling of their path,
    // are judged before the tiers.
    if (scope.os == platform::HostOs()) {
      // The line is read as written and with its quotes removed, so a credential path split by
      // quotes is found too. Relative and ~user words are skipped, as there is no root to place
      // them against.
      for (const auto& form : {command, Dequoted(command)}) {
        for (const auto& tok : ShellPathTokens(form, scope.os)) {
          if (TildeUser(tok) || (tok[0] != '/' && tok[0] != '~')) continue;
          std::string c = CanonicalPathIn(tok, {}, scope.os);
          if (UnderCredentialDenyRoot(c) || IsCredentialPath(c)) return CredentialRefusal(trimmed, tok, x.env);
        }
      }
    }
    return DecideCommand(command, x.granted, x.env);
  }

  // cmd's built-ins and PowerShell's cmdlets that write, delete or move.
  std::optional<Decision> win_ops;
  if (scope.os == platform::Os::kWindows) {
    // Refusals return at once; an allow or need_grant is held back in win_ops until the path and
    // target checks below have had their say. A value in win_ops also keeps the line away from the
    // mv and rm readers.
    win_ops = DecideWinFileOps(command, x, wd);
    if (win_ops && (win_ops->scope_violation || win_ops->verdict == verdict::kNeverGranted)) return *win_ops;
  }

  // A plain rename or deletion that leaves the workspace is told in its own
  // words.
  if (!win_ops) {
    // Only a scope violation leaves here. The other answers are computed again near the end, after
    // the checks in between: returning an allow now would skip the credential paths and the
    // foreign state folders.
    if (RenameOps mv = RenameOperands(command); mv.ok) {
      Decision d = DecideRename(mv.source, mv.target, x.granted, scope, wd);
      if (d.scope_violation) return d;
    }
    if (DeleteOps del = DeleteOperands(command); del.ok) {
      Decision d = DecideDeleteIn(del.operands, x.granted, IsFindDeleteCommand(command), scope, wd);
      if (d.scope_violation) return d;
    }
  }

  CommandClass klass = ClassifyCommandIn(command, x.env);
  LinePaths paths = JudgeLinePaths(command, x.granted, scope, x.env, wd, WritesFiles(klass));
  // The refusal speaks of one path, so the subject is set to the whole line and the class is
  // filled in here. A credential refusal gets the credential class unless the line's own class
  // already has rank 6.
  if (paths.refusal) {
    Decision d = *paths.refusal;
    d.subject = trimmed;
    if (d.capability.str() == cap::kCredential) {
      d.command_class = ClassRank(klass.str()) == 6 ? klass : CommandClass(cls::kCredentialAccess);
    } else {
      d.command_class = klass;
    }
    return d;
  }

  // An empty list means that the task names no system targets and sets no limit here. The command
  // is lower-cased before its targets are read. A target that cannot be read counts as not allowed
  // and, being first in the list, is the one the reason names.
  if (!scope.system_targets.empty()) {
    OpsTargets t = OpsCLISystemTargets(AsciiLower(command), x.env);
    if (t.found) {
      std::vector<std::string> bad;
      if (t.unreadable) bad.push_back("（判不出的目标）");
      for (const auto& target : t.targets) {
        if (!scope.SystemTargetAllowed(target)) bad.push_back(target);
      }
      if (!bad.empty()) {
        Decision d = Shaped(verdict::kNeverGranted, cap::kSysops, "", klass.str(), true);
        d.subject = trimmed;
        d.why = "这条命令要动 " + bad[0] + "，而这条任务的系统范围里只有 " + JoinWords(scope.system_targets, " / ") +
                " —— 这不是缺一档权限，是跑到别的服务/容器上了，批了「" + PermKey(tier::kSysops).Label() +
                "」也不放行";
        return d;
      }
    }
  }

  // The tier stays empty, because a grant to write files does not extend to another runtime's
  // state folder.
  if (ForeignStateDir f = CrossRuntimeStateWrite(command, x.env); f.foreign) {
    Decision d = Shaped(verdict::kNeverGranted, cap::kWrite, "", klass.str(), false);
    d.subject = trimmed;
    d.why = ForeignStateWhy(f);
    return d;
  }

  // The line may do more than its file operations, so its class is weighed as well. With "del a &
  // npm publish" the deletion may be covered by the write tier while the other step needs a tier
  // of its own.
  if (win_ops) return Worse(*win_ops, DecideCommand(command, x.granted, x.env));
  if (RenameOps mv = RenameOperands(command); mv.ok) return DecideRename(mv.source, mv.target, x.granted, scope, wd);
  // "mv $A b" has the shape of a rename, but its places are unknown. It is asked for at the danger
  // tier here, before the general judgement by class could settle it with a lower one.
  if (RenameOperands(command).unreadable) {
    Decision d = Shaped(verdict::kNeedGrant, cap::kDangerous, tier::kDanger, klass.str(), false);
    d.subject = trimmed;
    d.why = "改名的操作数里有变量、命令替换、引号或 ~用户，真身判不出来 —— 判不出落在哪里的搬动按「" +
            PermKey(tier::kDanger).Label() + "」处理";
    return d;
  }
  if (DeleteOps del = DeleteOperands(command); del.ok) {
    return DecideDeleteIn(del.operands, x.granted, IsFindDeleteCommand(command), scope, wd);
  }
  // Gets the folders worked out by JudgeLinePaths, so that "cd sub && rm x" can be judged in sub.
  // On nullopt the class of the whole line decides below.
  if (auto d = DecideCompoundDelete(command, x, paths.segment_dirs)) return *d;
  return DecideCommand(command, x.granted, x.env);
}


// Line breaks and tabs become spaces so that the reason stays on one line. The limit counts bytes:
// if a three-byte character fills bytes 159 to 161, the cut moves from 160 back to 159 and the
// whole character is left out.
std::string Clipped(std::string_view s) {
  constexpr std::size_t kShow = 160;
  std::string out(TrimBlank(s));
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (out.size() <= kShow) return out;
  std::size_t cut = kShow;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // a whole UTF-8 character
  return out.substr(0, cut) + "…";
}

// Hazards whose effect just cannot be told from the text ask for the danger tier; the others are
// refused whatever is granted. Each case builds its decision anew with Shaped, which clears the
// subject, so the subject has to be set again.
Decision HazardDecision(const StepFinding& f, const std::string& subject, const CommandClass& klass) {
  Decision d;
  d.subject = subject;
  d.command_class = klass;
  const std::string danger = PermKey(tier::kDanger).Label();
  switch (f.hazard) {
    // Refused even with the sysops tier granted: the reason asks the user to confirm each elevated
    // command separately.
    case StepHazard::kElevation:
      d = Shaped(verdict::kNeverGranted, cap::kSysops, "", cls::kSysops, false);
      d.subject = subject;
      d.why = "这条命令要经 " + f.what +
              " 以 root 或别的用户身份跑 —— 提权的命令每一条都要用户对这一条文字当场确认：请经 marrowbay_exec "
              "单独写成「sudo 命令」，由执行体挂逐条确认卡后在沙箱外代跑；别的写法一律不放行";
      return d;
    case StepHazard::kOpaqueProgram:
      d = Shaped(verdict::kNeedGrant, cap::kDangerous, tier::kDanger, klass.str(), false);
      d.subject = subject;
      d.why = "这一步要跑的程序（" + Clipped(f.what) + "）要到运行时才知道（变量、命令替换或别的展开）—— "
              "判不出它是什么程序，按「" + danger + "」处理";
      return d;
    case StepHazard::kUnseenCode:
      d = Shaped(verdict::kNeedGrant, cap::kDangerous, tier::kDanger, klass.str(), false);
      d.subject = subject;
      d.why = "这一步（" + Clipped(f.what) + "）要把命令里看不到的文字当代码跑 —— 判不出它要干什么，按「" + danger +
              "」处理；把代码写进工作区里的脚本文件再跑";
      return d;
    case StepHazard::kRemoteCode:
      d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, klass.str(), false);
      d.subject = subject;
      d.why = "这条命令把从网上取来的内容直接当代码跑（" + Clipped(f.what) +
              "）—— 没经过查看的下载代码不放行；先下载成工作区里的文件，看过之后再跑";
      return d;
    // The finding is about code inside the line, so the class is set to credential access and not
    // to the class of the line around it.
    case StepHazard::kCredential:
      d = Shaped(verdict::kNeverGranted, cap::kCredential, "", cls::kCredentialAccess, false);
      d.subject = subject;
      d.why = "这段内联代码要碰凭据（" + f.what + "）—— 凭据从来不属于任何一档长期授权";
      return d;
    case StepHazard::kPlantedConfig:
      // No tier is named, since the effect outlasts the command: the changed settings apply to
      // later runs of git.
      d = Shaped(verdict::kNeverGranted, cap::kDangerous, "", klass.str(), false);
      d.subject = subject;
      d.why = "这条命令要改 git 的配置（" + f.what +
              "）：写进去的程序会在以后每次跑 git 时自己跑起来（在权限闸之外），或者改的是用户自己的全局配置 —— "
              "不属于任何一档授权";
      return d;
    case StepHazard::kToolSettings:
      d = Shaped(verdict::kNeverGranted, cap::kDangerous, "", klass.str(), false);
      d.subject = subject;
      d.why = "这条命令要改" + f.what +
              "：那是工作区外、这台机器上别的程序的配置，以后每次用它都照着改过的跑 —— 不属于任何一档授权；"
              "只改这个项目的设置（写进工作区里的配置文件）";
      return d;
  }
  return d;
}

// Lines run by a judged line (substitutions, shell payloads, eval, ...)
// are judged as commands of their own, at most this deep and this many.
constexpr int kNestedDepth = 4;
constexpr int kNestedBudget = 64;

// A Windows line that cmd and the other shells split into different steps:
// what runs cannot be told from the text.
Decision SplitApart(std::string_view construct, const std::string& subject, const CommandClass& klass) {
  Decision d = Shaped(verdict::kNeedGrant, cap::kDangerous, tier::kDanger, klass.str(), false);
  d.subject = subject;
  d.why = "这一行在 cmd 里和在 PowerShell 或 sh 里拆出来的步骤不一样（" + Clipped(construct) +
          "）—— 判不出真正要跑的是哪几步，按「" + PermKey(tier::kDanger).Label() + "」处理";
  return d;
}

// A line another one runs, with the folder it runs in.
struct InnerLine {
  // how names the construct that runs the line, text is what gets judged, and shown is what the
  // reason quotes. Under Windows rules text is the form made for the readers and may differ from
  // what the user wrote.
  std::string how, text, shown;
  WorkDir wd;
};

// What `call` and `start` run in the steps of a Windows line.
void AddWindowsLaunches(std::string_view line, const WorkDir& wd, std::vector<InnerLine>* inner) {
  for (const auto& seg : SplitLine(line)) {
    WinLaunch l = WindowsLaunch(seg.text);
    if (l.command.empty()) continue;
    // A launch that sets its own folder gets an unknown WorkDir, so relative paths written or
    // deleted by it are refused and not judged in the wrong place.
    inner->push_back({l.how, l.command, l.command, l.new_folder ? WorkDir() : wd});
  }
}

// Judges a line and then what it runs, calling itself for each inner line. The result can only get
// more severe on the way, since each finding is merged through Worse. budget is one counter for
// the whole tree of calls and is used up across siblings as well as levels.
Decision DecideNested(std::string_view raw, const Ctx& x, const WorkDir& wd, int depth, int* budget) {
  const bool windows = x.scope.os == platform::Os::kWindows;
  const std::string written = NormalizeHomeSpellings(raw);
  // Under Windows rules the readers take the line as cmd reads it; the
  // user is shown it as written.
  WinReadableLine wl;
  if (windows) wl = ReadableWindowsLine(written, x.scope.root);
  const std::string& command = windows ? wl.text : written;
  const std::string subject(TrimBlank(written));
  // Each return has to go through this step, because d speaks of the rewritten text until then. It
  // puts the user's own spelling back into the reason and the subject.
  auto shown = [&](Decision d) {
    if (!windows) return d;
    d.why = wl.AsWritten(written, std::move(d.why));
    if (!subject.empty()) d.subject = subject;
    return d;
  };
  Decision d = DecideIn(command, x, wd);
  // Nothing can outrank never_granted, so the inner lines are not read after it. A blank line has
  // none.
  if (d.verdict == verdict::kNeverGranted || subject.empty()) return shown(std::move(d));
  if (windows && !wl.unreadable.empty()) d = Worse(d, SplitApart(wl.unreadable, subject, d.command_class));
  // A known but empty folder stands for the workspace root and is passed as that root; an unknown
  // folder is passed as an empty string.
  LineRuns runs = ReadLineRuns(command, OsUserHome(), wd ? (wd->empty() ? x.scope.root : *wd) : std::string());
  for (const auto& f : runs.findings) d = Worse(d, HazardDecision(f, subject, d.command_class));
  std::vector<InnerLine> inner;
  for (const auto& n : runs.nested) {
    inner.push_back({n.how, n.text, windows ? wl.Original(written, n.text) : n.text, wd});
  }
  if (windows) AddWindowsLaunches(command, wd, &inner);
  for (const auto& n : inner) {
    if (d.verdict == verdict::kNeverGranted) break;
    // The outer line has depth 0 and inner lines are judged at depths 1 to 4; anything run from
    // depth 4 is not followed. The budget of 64 covers 64 inner lines, the 64th bringing it to 0
    // and the next to -1. Past either limit the rest counts as unseen code, which asks for the
    // danger tier instead of passing unread.
    if (depth >= kNestedDepth || --*budget < 0) {
      StepFinding deep{StepHazard::kUnseenCode, subject, n.how + " " + n.shown};
      d = Worse(d, HazardDecision(deep, subject, d.command_class));
      break;
    }
    Decision in = DecideNested(n.text, x, n.wd, depth + 1, budget);
    // An allowed inner line leaves the outer decision as it is, its tier included. Any other
    // result is merged with a prefix that names the construct, and these prefixes pile up over
    // several levels.
    if (in.Allowed()) continue;
    in.why = "这条命令里经「" + n.how + "」要跑的（" + Clipped(n.shown) + "）：" + in.why;
    in.subject = subject;
    d = Worse(d, in);
  }
  return shown(std::move(d));
}

}  // namespace

// Weighs the class of a line and the deny list against the grants. Paths are not placed here, so a
// caller that knows the workspace has to run its boundary checks first, as DecideIn does.
Decision DecideCommand(std::string_view command, const GrantedTiers& granted, const CommandEnv& env) {
  Decision d;
  std::string_view t = TrimBlank(command);
  if (t.empty()) {
    d.verdict = std::string(verdict::kAllow);
    d.why = "空命令";
    return d;
  }
  // Here-document bodies are taken out for the deny list only, so that text merely fed to a
  // program does not count as a command. The classifier below still gets the full line.
  bool hit = DenyMatchesIn(granted, env, WithoutHereDocBodies(t));
  CommandClass klass = ClassifyCommandIn(t, env);
  Capability capability = ClassCapability(klass.str());
  // A match raises a milder capability to dangerous: a line classed as a plain read then needs the
  // tier of dangerous commands. The three capabilities named here are left alone, so a match never
  // replaces them.
  if (hit && capability.str() != cap::kCredential && capability.str() != cap::kDangerous &&
      capability.str() != cap::kSysops) {
    capability = Capability(cap::kDangerous);
  }
  d.capability = capability;
  d.command_class = klass;
  d.subject = std::string(t);
  if (capability.str() == cap::kCredential) {
    d.verdict = std::string(verdict::kNeverGranted);
    d.why = hit ? "命中 MarrowBay 拒绝清单（" + CapabilityLabel(cap::kCredential) +
                      "）——这一类不属于任何一档长期授权，只有当次确认一条路"
                : "这条命令要碰凭据 —— 凭据从来不属于任何一档长期授权";
    return d;
  }
  // A capability without a tier has no switch that could be granted, so it is refused instead of
  // being asked for.
  PermKey tier = TierOf(capability.str());
  if (tier.empty()) {
    d.verdict = std::string(verdict::kNeverGranted);
    d.why = "这一类没有对应的长期开关";
    return d;
  }
  d.tier = tier;
  if (IsGranted(granted, tier.str())) {
    d.verdict = std::string(verdict::kAllow);
    d.why = "「" + tier.Label() + "」已授权";
  } else {
    d.verdict = std::string(verdict::kNeedGrant);
    d.why = "这条命令需要「" + tier.Label() + "」，而这一趟没有批到";
  }
  return d;
}

Decision DecideCommandInScope(std::string_view command, const GrantedTiers& granted, const CommandEnv& env,
                              const Scope& scope, std::string_view work_dir) {
  // One judgement classifies the same line several times, so the lookups go through a cache; a
  // cache the caller already has is used further. x refers to e, which therefore has to live until
  // the return.
  CommandEnv e = env.cache ? env : env.WithLookupCache();
  Ctx x{granted, e, scope};
  // A blank work_dir stays an empty string, which Resolve reads as the workspace root. It is still
  // a known folder, unlike a WorkDir without a value. A relative work_dir is placed under the
  // root.
  std::string wd(TrimBlank(work_dir));
  if (!wd.empty()) wd = CanonicalPathIn(wd, scope.root, scope.os);
  int budget = kNestedBudget;
  return DecideNested(command, x, WorkDir(wd), 0, &budget);
}

AliasResolver SearchFolderAliases(const CommandEnv& env) {
  // The environment is captured by copy, so the resolver may outlive the caller's object. A word
  // with a slash is taken as a path and others are looked up in the search folders; results that
  // are not absolute are given up. Where awk is a link to mawk, the answer is "mawk".
  return [env](const std::string& word) -> std::optional<std::string> {
    std::string found = word.find('/') != std::string::npos ? word : env.LookPath(word);
    if (found.empty() || found[0] != '/') return std::nullopt;
    std::string real = ResolveRealPath(found, true);
    std::string_view base = BaseAfterSlash(real.empty() ? found : real);
    if (base.empty()) return std::nullopt;
    return std::string(base);
  };
}

// Replaces the names of programs that are links to differently named ones. Words are matched by
// name and not by position: an argument equal to one of the line's program names is replaced too.
// The result serves for judging.
AliasNormalized NormalizeCommandAliases(std::string_view command, const AliasResolver& resolve) {
  AliasNormalized out{std::string(command), {}};
  if (!resolve || TrimBlank(command).empty()) return out;
  std::vector<std::string> heads = SegmentHeads(command);
  if (heads.empty()) return out;
  std::vector<std::string> words;
  for (auto w : ShellWords(command)) words.emplace_back(w);
  for (auto& word : words) {
    std::string_view stripped = word;
    // Only the text between the quotes is looked up and replaced, so "awk" in quotes becomes
    // "mawk" with its quotes kept.
    while (!stripped.empty() && (stripped.front() == '"' || stripped.front() == '\'' || stripped.front() == '`')) {
      stripped.remove_prefix(1);
    }
    while (!stripped.empty() && (stripped.back() == '"' || stripped.back() == '\'' || stripped.back() == '`')) {
      stripped.remove_suffix(1);
    }
    if (stripped.empty()) continue;
    std::string base(BaseAfterSlash(stripped));
    if (std::find(heads.begin(), heads.end(), AsciiLower(base)) == heads.end()) continue;
    auto real = resolve(std::string(stripped));
    // A path that leads to a program of the same name, ignoring case, is no alias and leaves no
    // note.
    if (!real || real->empty() || AsciiLower(*real) == AsciiLower(base)) continue;
    std::string s(stripped);
    auto pos = word.find(s);
    if (pos != std::string::npos) word.replace(pos, s.size(), *real);
    out.notes.push_back(base + " → " + *real);
  }
  // Without notes the command is returned exactly as given. Otherwise the words are joined by
  // single spaces, and the original spacing is lost.
  if (out.notes.empty()) return out;
  out.command = JoinWords(words, " ");
  return out;
}

Decision DecideRuntimeCommand(std::string_view command, const GrantedTiers& granted, const CommandEnv& env,
                              const Scope& scope, std::string_view work_dir, const AliasResolver& aliases) {
  CommandEnv e = env.cache ? env : env.WithLookupCache();
  Decision first = DecideCommandInScope(command, granted, e, scope, work_dir);
  // The second pass can only tighten the answer: what is not allowed as written is returned here,
  // and if the second pass allows the line, the first decision stands. The cache made above serves
  // both passes.
  if (!first.Allowed()) return first;
  AliasNormalized n = NormalizeCommandAliases(command, aliases ? aliases : SearchFolderAliases(e));
  if (n.notes.empty()) return first;
  Decision second = DecideCommandInScope(n.command, granted, e, scope, work_dir);
  if (second.Allowed()) return first;
  second.subject = std::string(command);
  second.why = "这条命令的首词是个马甲（" + JoinWords(n.notes, "、") + "）：按它真正指向的那个命令判 —— " + second.why;
  return second;
}

// Reads the operands of a single deletion. ok is set only when every operand is plain text;
// callers must not use operands without it, because an early return can leave a partial list, as
// after "rm a *.o".
DeleteOps DeleteOperands(std::string_view command) {
  DeleteOps out;
  if (ShellSegments(command).size() != 1) return out;
  auto w = ShellWords(TrimBlank(command));
  if (w.size() < 2) return out;
  std::string prog = ProgramName(command);
  if (prog == "rm" || prog == "rmdir" || prog == "unlink") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i][0] == '-') continue;
      // The shell would turn such a word into other paths, or into none, so its place cannot be
      // judged from the text.
      if (w[i].find_first_of("*?[]$`\"'<>{}&") != std::string_view::npos || TildeUser(w[i])) return out;
      out.operands.emplace_back(w[i]);
    }
    out.ok = !out.operands.empty();
    if (!out.ok) out.operands.clear();
    return out;
  }
  if (prog == "find" && HasFieldExactly(command, "-delete")) {
    // These options may stand before the start folders; the first other word with a dash ends the
    // list. "find -L src lib -name x -delete" gives src and lib. Without a start folder ok stays
    // false.
    static constexpr std::string_view kSkip[] = {"-E", "-H", "-L", "-P", "-d", "-s", "-x"};
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i][0] == '-') {
        if (std::find(std::begin(kSkip), std::end(kSkip), w[i]) != std::end(kSkip)) continue;
        break;
      }
      if (w[i].find_first_of("*?[]$`\"'<>{}") != std::string_view::npos || TildeUser(w[i])) {
        out.operands.clear();
        return out;
      }
      out.operands.emplace_back(w[i]);
    }
    out.ok = !out.operands.empty();
  }
  return out;
}

bool IsFindDeleteCommand(std::string_view command) {
  return ShellWords(TrimBlank(command)).size() >= 2 && ProgramName(command) == "find" &&
         HasFieldExactly(command, "-delete");
}

// Unlike DeleteOperands this is true even when the operands cannot be read. DecideCompoundDelete
// relies on the difference to notice a deletion it cannot judge.
bool IsDeleteVerbSegment(std::string_view segment) {
  std::string prog = ProgramName(segment);
  if (prog == "rm" || prog == "rmdir" || prog == "unlink") return true;
  return prog == "find" && HasFieldExactly(segment, "-delete");
}

RenameOps RenameOperands(std::string_view command) {
  RenameOps out;
  auto w = ShellWords(TrimBlank(command));
  // Just the plain form "mv a b" is read, with mv bare or at the end of a path. The slash in the
  // comparison keeps a program such as "xmv" out.
  if (w.size() != 3 || !(w[0] == "mv" || (w[0].size() > 3 && w[0].substr(w[0].size() - 3) == "/mv"))) return out;
  for (std::size_t i = 1; i < 3; ++i) {
    // Options and wildcards leave both flags false, and the line is judged by its class.
    // Variables, quotes and ~user below set unreadable instead, which makes DecideIn ask for the
    // danger tier.
    if (w[i][0] == '-' || w[i].find_first_of("*?[") != std::string_view::npos) return out;
    if (w[i].find_first_of("$`\"'") != std::string_view::npos || TildeUser(w[i])) {
      out.unreadable = true;
      return out;
    }
  }
  out.ok = true;
  out.source = std::string(w[1]);
  out.target = std::string(w[2]);
  return out;
}

Decision DecideDeleteIn(const std::vector<std::string>& operands, const GrantedTiers& granted, bool find_delete,
                        const Scope& scope, const WorkDir& wd) {
  std::string subject = JoinWords(operands, " ");
  if (!scope.Known()) {
    Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
    d.subject = subject;
    d.why = std::string(kUnknownBoundary);
    return d;
  }
  for (const auto& op : operands) {
    bool relative = op[0] != '~' && op[0] != '/' && !(scope.os == platform::Os::kWindows && WinAbsPathShaped(op));
    if (relative && !wd) return UnknownFolder(op, subject);
    // The last element is not followed, since deleting a link removes the link and not what it
    // points to. A link inside the workspace may thus be deleted although its target lies outside.
    std::string c = Resolve(op, scope, wd ? *wd : std::string(), false);
    if (!InScope(scope, c)) {
      Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
      d.subject = subject;
      d.why = "要删的（" + op + "）解到真身之后落在本工作区之外（" + c + " 不在 " + scope.root +
              " 里）—— 工作区之间不互通，删别的项目的东西永远只有当次确认一条路";
      return d;
    }
    if (scope.os == platform::HostOs() && IsAgentStatePath(c, scope.gate_root)) return AgentState(op, c, subject);
    // "rm -r ." in the root resolves to the root and is refused. "find . -delete" names the root
    // merely as the place to start from and passes this test.
    if (c == scope.root && !find_delete) {
      Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
      d.subject = subject;
      d.why = "要删的就是工作区自己（" + scope.root + "）—— 用户批的是「工作区不要混乱」，不是「工作区可以没有」";
      return d;
    }
  }
  std::string label = PermKey(tier::kWrite).Label();
  if (IsGranted(granted, tier::kWrite)) {
    // The class stays destructive, but the tier asked for is write: inside the workspace a
    // deletion is covered by the same grant as overwriting the file.
    Decision d = Shaped(verdict::kAllow, cap::kWrite, tier::kWrite, cls::kDestructive, false);
    d.subject = subject;
    d.why = "要删的都在本工作区之内（非根），而「" + label +
            "」已授权 —— write 已经允许覆盖清空同一批文件的内容，拦住 unlink 保护不了任何东西；"
            "这台机器是用户自己的，区内的删除属常规开发";
    return d;
  }
  Decision d = Shaped(verdict::kNeedGrant, cap::kWrite, tier::kWrite, cls::kDestructive, false);
  d.subject = subject;
  d.why = "工作区内的删除要「" + label + "」，而这一趟没有批到";
  return d;
}

Decision DecideRename(std::string_view source, std::string_view target, const GrantedTiers& granted,
                      const Scope& scope, const WorkDir& wd) {
  std::string subject = std::string(source) + " → " + std::string(target);
  if (!scope.Known()) {
    Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
    d.subject = subject;
    d.why = std::string(kUnknownBoundary);
    return d;
  }
  for (auto [op, side] : {std::pair{source, "源"}, std::pair{target, "目标"}}) {
    bool relative = !op.empty() && op[0] != '~' && op[0] != '/' &&
                    !(scope.os == platform::Os::kWindows && WinAbsPathShaped(op));
    if (relative && !wd) return UnknownFolder(op, subject);
    // The data pointers tell the two sides apart. The source is moved as itself, so a link there
    // is not followed; the target is followed, because moving onto a link to a folder puts the
    // file into that folder, which may lie outside.
    std::string c = Resolve(op, scope, wd ? *wd : std::string(), op.data() != source.data());
    if (scope.os == platform::HostOs() && IsAgentStatePath(c, scope.gate_root)) return AgentState(op, c, subject);
    if (!InScope(scope, c)) {
      Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
      d.subject = subject;
      d.why = std::string("改名的") + side + "（" + std::string(op) +
              "）落在本工作区之外 —— 把东西搬出/搬进工作区属于「删除 / 迁移数据」，而且工作区之间不互通";
      return d;
    }
  }
  if (IsGranted(granted, tier::kWrite)) {
    Decision d = Shaped(verdict::kAllow, cap::kWrite, tier::kWrite, cls::kReadOnly, false);
    d.subject = subject;
    d.why = "源与目标都在本工作区内，这是一次「修改文件」（原子写就是这么做的）—— 「写入文件」已授权";
    return d;
  }
  Decision d = Shaped(verdict::kNeedGrant, cap::kWrite, tier::kWrite, "", false);
  d.subject = subject;
  d.why = "这条命令要在工作区内改名（等价于写这个文件），而这一趟没有批到「写入文件」";
  return d;
}

// Finds a path in the line that belongs to the state folder of another runtime. It gives up when
// the own kind or the home folder is unknown, as there is then nothing to compare owners with.
ForeignStateDir CrossRuntimeStateWrite(std::string_view command, const CommandEnv& env) {
  ForeignStateDir none;
  std::string kind = AsciiLower(TrimBlank(env.runtime_kind));
  if (kind.empty()) return none;
  Capability c = ClassCapability(ClassifyCommandIn(command, env).str());
  bool writes = c.str() == cap::kWrite || c.str() == cap::kDangerous;
  // A line that only reads may name such a folder. A redirection counts as writing whatever the
  // class of the program, so "cat a > b" is examined too.
  if (!writes && FileRedirections(command, env.os).empty()) return none;
  std::string home = OsUserHome();
  if (home.empty()) return none;
  // Home is brought into canonical form like the words below; otherwise a home folder reached
  // through a link would not match them.
  home = CanonicalPath(home);
  for (const auto& tok : ShellPathTokens(command, env.os)) {
    std::string p = CanonicalPath(tok);
    if (p.empty()) continue;
    ForeignStateDir f = StateDirOwnedByOther(p, kind, home, env.os);
    if (f.foreign) return f;
  }
  return none;
}

}  // namespace vocab
