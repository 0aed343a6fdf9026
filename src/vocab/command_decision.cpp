#include "vocab/command_decision.h"

#include <algorithm>

#include "vocab/command_class.h"
#include "vocab/credential_roots.h"
#include "vocab/ops_families.h"
#include "vocab/shell_segments.h"
#include "vocab/tool_patterns.h"

namespace vocab {
namespace {

constexpr std::string_view kUnknownBoundary = "这一趟不知道自己的工作区边界在哪 —— 不知道边界时什么都不放行";

std::string ProgramName(std::string_view command) {
  auto w = ShellWords(TrimBlank(command));
  if (w.empty()) return {};
  std::string_view f = w[0];
  auto p = f.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? f : f.substr(p + 1));
}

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

Decision UnknownFolder(std::string_view operand, std::string_view subject) {
  Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
  d.subject = std::string(subject);
  d.why = "这条命令先换了目录（cd / pushd / popd），后面的（" + std::string(operand) +
          "）落在哪里判不出来 —— 判不出边界时不放行";
  return d;
}

// The operand made absolute: relative ones against the working folder.
std::string Resolve(std::string_view operand, const Scope& scope, const std::string& wd) {
  std::string_view o = TrimBlank(operand);
  bool relative = !o.empty() && o[0] != '/' && o[0] != '~' && !(scope.os == platform::Os::kWindows && WinAbsPathShaped(o));
  if (relative) return CanonicalPathIn(o, wd.empty() ? scope.root : wd, scope.os);
  return CanonicalPathIn(o, {}, scope.os);
}

bool IsCdSegment(std::string_view segment) {
  std::string w = AsciiLower(SegmentProgramWord(segment));
  return w == "cd" || w == "pushd" || w == "popd" || w == "chdir";
}

int Severity(const Decision& d) {
  if (d.verdict == verdict::kNeverGranted) return 2;
  if (d.verdict == verdict::kNeedGrant) return 1;
  return 0;
}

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
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\'') continue;
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\\') continue;
    out += s[i];
  }
  return out;
}

bool WritesFiles(const CommandClass& c) {
  Capability cap = ClassCapability(c.str());
  return cap.str() == cap::kWrite || cap.str() == cap::kDangerous;
}

// One redirection target judged as a write path.
std::optional<Decision> JudgeWriteTarget(std::string_view target, const GrantedTiers& granted, const Scope& scope,
                                         const WorkDir& wd, std::string_view subject) {
  std::string t = Dequoted(TrimBlank(target));
  if (t.empty()) return std::nullopt;
  if (IsNullDevicePath(t) || IsNullDevice(t, scope.os)) return std::nullopt;
  if (t.find_first_of("$`*?[") != std::string::npos || TildeUser(t)) {
    Decision d = Shaped(verdict::kNeverGranted, cap::kWrite, "", "", true);
    d.subject = std::string(subject);
    d.why = "输出重定向的目标（" + std::string(target) + "）里有变量、命令替换或通配，真身判不出来 —— 判不出的路径不放行";
    return d;
  }
  bool relative = t[0] != '/' && t[0] != '~' && !(scope.os == platform::Os::kWindows && WinAbsPathShaped(t));
  if (relative && !wd) return UnknownFolder(target, subject);
  std::string c = Resolve(t, scope, wd ? *wd : std::string());
  if (scope.os == platform::HostOs() && UnderCredentialWriteDenyRoot(c)) {
    Decision d;
    d.verdict = std::string(verdict::kNeverGranted);
    d.capability = Capability(cap::kCredential);
    d.subject = std::string(subject);
    d.why = "输出重定向写进了凭据目录（" + c + "）—— 凭据从来不属于任何一档长期授权";
    return d;
  }
  if (c == scope.root || scope.Contains(c) || IsWriteNeutralPath(c, scope.os)) return std::nullopt;
  Decision p = DecidePathInScopeGranted(c, granted, scope);
  if (p.Allowed()) return std::nullopt;
  p.subject = std::string(subject);
  p.why = "输出重定向写到了本工作区之外（" + std::string(target) + "）：" + p.why;
  return p;
}

struct Ctx {
  const GrantedTiers& granted;
  const CommandEnv& env;
  const Scope& scope;
};

Decision DecideIn(std::string_view command, const Ctx& x, const WorkDir& wd, int depth);

// Walks the segments of a line (and of its command substitutions) with the
// working folder they run in, and returns the first refusal of the scope:
// deletions, renames and redirections judged where they really point, and
// relative paths met after a change of directory.
std::optional<Decision> ScanSegments(std::string_view command, const Ctx& x, const WorkDir& start) {
  std::vector<std::vector<std::string>> runs;
  runs.push_back(SplitShellSegments(command).segments);
  for (const auto& body : CommandSubstitutions(command)) runs.push_back(SplitShellSegments(body).segments);
  std::string whole(TrimBlank(command));
  for (const auto& segs : runs) {
    WorkDir wd = start;
    for (const auto& seg : segs) {
      for (const auto& r : FileRedirections(seg, x.scope.os)) {
        if (auto d = JudgeWriteTarget(r.target, x.granted, x.scope, wd, whole)) return d;
      }
      if (!wd) {
        for (const auto& tok : ShellPathTokens(seg, x.scope.os)) {
          if (tok[0] != '/' && tok[0] != '~' && !WinAbsPathShaped(tok)) return UnknownFolder(tok, whole);
        }
        // A reading command's relative operands are read wherever the
        // change of directory went: that folder is unknown here.
        if (!IsCdSegment(seg) && ClassifyCommandIn(seg, x.env).str() == cls::kReadOnly) {
          auto words = ShellWords(seg);
          for (std::size_t k = 1; k < words.size(); ++k) {
            std::string w = Dequoted(words[k]);
            if (w.empty() || w[0] == '-' || w[0] == '/' || w[0] == '~' || WinAbsPathShaped(w)) continue;
            return UnknownFolder(words[k], whole);
          }
        }
      }
      if (DeleteOps del = DeleteOperands(seg); del.ok) {
        Decision d = DecideDeleteIn(del.operands, x.granted, IsFindDeleteCommand(seg), x.scope, wd);
        if (d.scope_violation) return d;
      } else if (RenameOps mv = RenameOperands(seg); mv.ok) {
        Decision d = DecideRename(mv.source, mv.target, x.granted, x.scope, wd);
        if (d.scope_violation) return d;
      } else if (WritesFiles(ClassifyCommandIn(seg, x.env))) {
        // A writing program's relative operands land in the folder it runs
        // in: unknown after a change of directory; ".." is the parent.
        if (!wd) return UnknownFolder(seg, whole);
        auto words = ShellWords(seg);
        for (std::size_t k = 1; k < words.size(); ++k) {
          std::string w = Dequoted(words[k]);
          if (w != ".." && w.rfind("../", 0) != 0) continue;
          std::string c = Resolve(w, x.scope, *wd);
          if (c == x.scope.root || x.scope.Contains(c) || IsWriteNeutralPath(c, x.scope.os)) continue;
          Decision d = DecidePathInScopeGranted(c, x.granted, x.scope);
          if (d.Allowed()) continue;
          d.why = "这条命令要写的（" + w + "）落在本工作区之外：" + d.why;
          return d;
        }
      }
      if (IsCdSegment(seg)) {
        // Where a plain change of directory goes is known before it runs:
        // leaving the workspace is judged like reading there.
        auto words = ShellWords(seg);
        if (wd && words.size() >= 2) {
          std::string target = Dequoted(words[1]);
          if (!target.empty() && target[0] != '-' && target.find_first_of("$`*?[") == std::string::npos &&
              !TildeUser(target)) {
            std::string c = Resolve(target, x.scope, *wd);
            if (c != x.scope.root && !x.scope.Contains(c)) {
              Decision d = DecidePathInScopeGranted(c, GrantedTiers{}, x.scope);
              if (!d.Allowed()) {
                d.why = "这条命令换到了本工作区之外（" + std::string(words[1]) + "）：" + d.why;
                return d;
              }
            }
          }
        }
        wd.reset();
      }
    }
  }
  return std::nullopt;
}

std::optional<Decision> DecideCompoundDelete(std::string_view command, const Ctx& x, const WorkDir& start,
                                             int depth) {
  ShellSplit split = SplitShellSegments(command);
  if (split.has_pipe || split.segments.size() < 2) return std::nullopt;
  bool seen_delete = false, unreadable = false, kept_any = false;
  Decision kept;
  WorkDir wd = start;
  for (const auto& seg : split.segments) {
    Decision d;
    if (DeleteOps del = DeleteOperands(seg); del.ok) {
      d = DecideDeleteIn(del.operands, x.granted, IsFindDeleteCommand(seg), x.scope, wd);
      seen_delete = true;
    } else if (IsDeleteVerbSegment(seg)) {
      unreadable = true;
      if (IsCdSegment(seg)) wd.reset();
      continue;
    } else {
      d = DecideIn(seg, x, wd, depth + 1);
    }
    if (IsCdSegment(seg)) wd.reset();
    if (d.scope_violation) {
      d.subject = std::string(TrimBlank(command));
      d.why = "复合命令里的这一段（" + seg + "）：" + d.why;
      return d;
    }
    if (!kept_any || Severity(d) > Severity(kept) ||
        (Severity(d) == Severity(kept) && PermRank(d.tier.str()) > PermRank(kept.tier.str()))) {
      kept = d;
      kept_any = true;
    }
  }
  if (!seen_delete || unreadable || !kept_any) return std::nullopt;
  std::string n = std::to_string(split.segments.size());
  kept.subject = std::string(TrimBlank(command));
  if (kept.Allowed()) {
    kept.why = "复合命令共 " + n + " 段，逐段判完最严的一段落「" + kept.tier.Label() + "」且已授权：" + kept.why;
  } else {
    kept.why = "复合命令共 " + n + " 段，逐段判完最严的一段：" + kept.why;
  }
  return kept;
}

Decision DecideIn(std::string_view raw, const Ctx& x, const WorkDir& wd, int depth) {
  std::string command = NormalizeHomeSpellings(raw);
  std::string trimmed(TrimBlank(command));
  const Scope& scope = x.scope;

  // Credentials, in any spelling of their path, before anything else.
  if (scope.os == platform::HostOs()) {
    std::string base = wd ? *wd : std::string();
    if (base.empty()) base = scope.root;
    for (const auto& form : {command, Dequoted(command)}) {
      for (const auto& tok : ShellPathTokens(form, scope.os)) {
        if (TildeUser(tok)) continue;
        bool relative = tok[0] != '/' && tok[0] != '~';
        if (relative && !wd) continue;
        std::string c = CanonicalPathIn(tok, base, scope.os);
        if (UnderCredentialDenyRoot(c)) return CredentialRefusal(trimmed, tok, x.env);
      }
    }
  }

  if (!scope.Known()) return DecideCommand(command, x.granted, x.env);

  CommandClass klass = ClassifyCommandIn(command, x.env);
  bool writes = WritesFiles(klass);
  std::string wd_text = wd ? (wd->empty() ? scope.root : *wd) : scope.root;
  std::vector<std::string> outside = scope.OutOfScopePaths(command, wd_text, writes);
  if (!outside.empty()) {
    Decision p = DecidePathInScopeGranted(CanonicalPathIn(outside[0], wd_text, scope.os),
                                          writes ? x.granted : GrantedTiers{}, scope);
    if (!p.Allowed()) {
      p.command_class = klass;
      p.subject = trimmed;
      p.why = "这条命令里有指向本工作区之外的路径（" + outside[0] + "）：" + p.why;
      return p;
    }
  }

  if (auto d = ScanSegments(command, x, wd)) {
    d->subject = trimmed;
    d->command_class = klass;
    return *d;
  }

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

  if (ForeignStateDir f = CrossRuntimeStateWrite(command, x.env); f.foreign) {
    Decision d = Shaped(verdict::kNeverGranted, cap::kWrite, "", klass.str(), false);
    d.subject = trimmed;
    d.why = "这条命令要**写**别家 Runtime 的状态目录（" + f.folder + "，归 " + JoinWords(f.owners, "/") +
            "）—— 每一家自己的会话与登录态只有它自己能改。读是全开的，写不行：改坏了对方下一趟直接起不来，而且不会有任何报错";
    return d;
  }

  if (RenameOps mv = RenameOperands(command); mv.ok) return DecideRename(mv.source, mv.target, x.granted, scope, wd);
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
  if (auto d = DecideCompoundDelete(command, x, wd, depth)) return *d;
  return DecideCommand(command, x.granted, x.env);
}

}  // namespace

Decision DecideCommand(std::string_view command, const GrantedTiers& granted, const CommandEnv& env) {
  Decision d;
  std::string_view t = TrimBlank(command);
  if (t.empty()) {
    d.verdict = std::string(verdict::kAllow);
    d.why = "空命令";
    return d;
  }
  bool hit = DenyMatchesIn(granted, env, t);
  CommandClass klass = ClassifyCommandIn(t, env);
  Capability capability = ClassCapability(klass.str());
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
  CommandEnv e = env.cache ? env : env.WithLookupCache();
  Ctx x{granted, e, scope};
  std::string wd(TrimBlank(work_dir));
  if (!wd.empty()) wd = CanonicalPathIn(wd, scope.root, scope.os);
  return DecideIn(command, x, WorkDir(wd), 0);
}

DeleteOps DeleteOperands(std::string_view command) {
  DeleteOps out;
  if (ShellSegments(command).size() != 1) return out;
  auto w = ShellWords(TrimBlank(command));
  if (w.size() < 2) return out;
  std::string prog = ProgramName(command);
  if (prog == "rm" || prog == "rmdir" || prog == "unlink") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i][0] == '-') continue;
      if (w[i].find_first_of("*?[]$`\"'<>{}&") != std::string_view::npos || TildeUser(w[i])) return out;
      out.operands.emplace_back(w[i]);
    }
    out.ok = !out.operands.empty();
    if (!out.ok) out.operands.clear();
    return out;
  }
  if (prog == "find" && HasFieldExactly(command, "-delete")) {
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

bool IsDeleteVerbSegment(std::string_view segment) {
  std::string prog = ProgramName(segment);
  if (prog == "rm" || prog == "rmdir" || prog == "unlink") return true;
  return prog == "find" && HasFieldExactly(segment, "-delete");
}

RenameOps RenameOperands(std::string_view command) {
  RenameOps out;
  auto w = ShellWords(TrimBlank(command));
  if (w.size() != 3 || !(w[0] == "mv" || (w[0].size() > 3 && w[0].substr(w[0].size() - 3) == "/mv"))) return out;
  for (std::size_t i = 1; i < 3; ++i) {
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
    std::string c = Resolve(op, scope, wd ? *wd : std::string());
    if (!scope.Contains(c)) {
      Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
      d.subject = subject;
      d.why = "要删的（" + op + "）解到真身之后落在本工作区之外（" + c + " 不在 " + scope.root +
              " 里）—— 工作区之间不互通，删别的项目的东西永远只有当次确认一条路";
      return d;
    }
    if (c == scope.root && !find_delete) {
      Decision d = Shaped(verdict::kNeverGranted, cap::kDangerous, tier::kDanger, "", true);
      d.subject = subject;
      d.why = "要删的就是工作区自己（" + scope.root + "）—— 用户批的是「工作区不要混乱」，不是「工作区可以没有」";
      return d;
    }
  }
  std::string label = PermKey(tier::kWrite).Label();
  if (IsGranted(granted, tier::kWrite)) {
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
    std::string c = Resolve(op, scope, wd ? *wd : std::string());
    if (!scope.Contains(c)) {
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

ForeignStateDir CrossRuntimeStateWrite(std::string_view command, const CommandEnv& env) {
  ForeignStateDir none;
  std::string kind = AsciiLower(TrimBlank(env.runtime_kind));
  if (kind.empty()) return none;
  Capability c = ClassCapability(ClassifyCommandIn(command, env).str());
  bool writes = c.str() == cap::kWrite || c.str() == cap::kDangerous;
  if (!writes && FileRedirections(command, env.os).empty()) return none;
  std::string home = OsUserHome();
  if (home.empty()) return none;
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
