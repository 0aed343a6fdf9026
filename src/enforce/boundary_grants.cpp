/*
 * Turns a run's SandboxPlan and the facts about its host into one list of path rules, each with
 * its rights, an allow or deny side, a level and a reason. Collector functions append their rules
 * to a shared vector without regard to one another, so a path may come up several times.
 * BoundaryGrantSet calls them in a fixed order, folds repeats into one rule per path and side,
 * adds pass-through rules for the parents of allowed paths and sorts the deny rules to the front.
 * Paths are compared as text, in forms that depend on the target system passed in, not on the
 * system this code runs on.
 */
#include "enforce/boundary_grants.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "platform/process.h"
#include "vocab/perm.h"
#include "vocab/text_util.h"

namespace enforce {
namespace {

using vocab::text::AsciiLower;
using vocab::text::TrimSpace;

// Strips outer blanks and then every trailing separator, so "/srv/a//" becomes "/srv/a", "C:\"
// becomes "C:" and "/" becomes an empty string. Callers that must keep the root apart from an
// empty entry use Fold.
std::string EndTrim(std::string_view s) {
  return std::string(vocab::text::TrimRightChars(TrimSpace(s), "\\/"));
}

bool CaseFold(platform::Os os) { return platform::CaseInsensitivePaths(os); }

// The comparison form of rows that compare "lower-cased end-trimmed" text:
// case is folded only where the system ignores it.
std::string Fold(platform::Os os, std::string_view s) {
  std::string t = EndTrim(s);
  // EndTrim leaves nothing of "/", which would make the root look like a blank entry; it is put
  // back so the root still has a key of its own.
  if (t.empty() && !TrimSpace(s).empty() && TrimSpace(s).front() == '/') t.assign(1, '/');
  return CaseFold(os) ? AsciiLower(t) : t;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The values are positional: Read, Write, Delete, Exec, Traverse. Traverse stays false here
// because BoundaryGrantSet sets it on allow rules after merging.
AcAccess RWD() { return {true, true, true, false, false}; }
AcAccess RX() { return {true, false, false, true, false}; }

// Reasons that are fixed text. When rules merge, their reasons are joined with " + ", so each one
// has to make sense standing next to another. A reason that includes a value found at run time is
// built with AcWhy::Own instead.
const char* const kWhyWorkspace = "工作区本身——权限位与这一趟批到的档一一对应";
const char* const kWhyStateDir =
    "Runtime 自己的状态目录——接续(resume)靠它，不随这一趟的 Granted 而变；Delete 是原子写(rename)与锁目录要用的，见函数体注释";
const char* const kWhyMcpDir = "这一趟的 MCP 注册给 Runtime 建的独立主目录（内建工具登记在里面），不给 = Runtime 读不到设置、起不来";
const char* const kWhyRunHome = "这一趟自己的 Runtime 家目录——搬家后的登录态与会话都在这儿，不给 = Runtime 起不来";
const char* const kWhyBucket = "这组档位自己的构建缓存桶——构建守护进程在这里落盘；缓存根本身不给写";
const char* const kWhySystem =
    "sysops 已批：系统树可写（brew / launchctl / nginx / docker 的落点）——不给 = 判决层放行、内核层 EPERM";
const char* const kWhyStateFile =
    "家目录根下的状态文件（字面量，不是前缀——已知缺口见函数注释；正解是搬家，见 runtime_auth_home）";
const char* const kWhyExecAllow =
    "exec 未授权时仍要放行的可执行文件位置（Runtime 自身/解释器/闸的垫片与 guard）——不给 = Runtime 起不来、闸成摆设";
const char* const kWhyAuthExec = "这一家取自己登录态要起的工具——不给 = Not logged in";
const char* const kWhyExecLiteral = "垫片的解释器（字面量）——不给 = 一条命令都到不了闸那儿";
const char* const kWhyGateAllow = "闸的授权快照 gate.json，guard 只读——不给 = guard 判不了、批过的命令也被拦";
const char* const kWhyGateDeny =
    "gate.json 显式拒绝写/删——压过 ~/.marrowbay 继承来的写权限；Runtime 改得动它等于自己给自己批权限";
const char* const kWhyJournal = "闸的流水 journal.jsonl，guard 只追加——不给 = 手机上 闸(放行/拦) 永远 0/0";
const char* const kWhyMcpAllow = "这一趟的 MCP 配置（内建 Tool Server 的入口），只读——不给 = Runtime 读不到它，连不上内建工具";
const char* const kWhyMcpDeny = "MCP 配置显式拒绝写/删——Runtime 改得动它就能把内建工具换成别的程序";
const char* const kWhyToolJournal = "Tool Server 写操作流水 tool.jsonl，只追加——不给 = A→B→A 两次修改在 activity 里消失";
const char* const kWhyRequests = "判决通道的请求文件，guard 只追加——不给 = 缺档时挂不了卡，手机上一张卡都不出现";
const char* const kWhyVerdictAllow = "判决通道的投递目录，guard 只读——不给 = 批准了垫片也看不见，用户点了头命令仍然被拒";
const char* const kWhyVerdictDeny = "投递目录显式拒绝写/删——Agent 写得动它就等于自己给自己写一张「已批准」";
const char* const kWhyRulesAllow = "交给 Runtime 的权限清单（--settings），只读——不给 = claude 拿不到放行清单，什么都跑不了";
const char* const kWhyRulesDeny =
    "权限清单显式拒绝写/删——Agent 改得动它就等于自己给自己开凭据（Read/Edit/Write 那 123 条只有这份文件拦得住）";
const char* const kWhyRuntimeDir =
    "Runtime 可执行文件所在目录——不给 = Runtime 自己都起不来（.exe 旁边的 dll/资源也在这儿）";
const char* const kWhyNodeModules =
    "npm 全局 shim 旁边的 node_modules 树——不给 = node.exe 起得来但 require 不到包（MODULE_NOT_FOUND）";
const char* const kWhyPackageTree =
    "Runtime 所在的 node_modules 树——npm 装的入口脚本会去起旁边平台包里的原生程序（如 @openai/codex-linux-x64），"
    "不给 = 入口起得来、原生程序 spawn EACCES";
const char* const kWhyInstallRoot =
    "独立安装器布局 <root>\\bin\\<x>.cmd 的安装根——.cmd 里 %~dp0..\\ 引用的 node/lib 在这棵树里，只给 bin 的表现是 cmd.exe 报「拒绝访问。」";
const char* const kWhyTemp = "%TEMP%/%TMP%——不给 = node/python/gradle 写临时文件全失败";
const char* const kWhyToolchain = "MarrowBay 自管工具链根——不给 = 装了 Go/JDK 但容器里叫不出来";
const char* const kWhyUserPath =
    "用户 PATH 上的目录 RX（与这一趟的档位无关：读档任务的 Runtime 同样要起得了 node）——授不上只是那个工具在容器里叫不出来，不算边界漏了；系统目录与凭据祖先不在此列";
const char* const kWhyUserPathExec =
    "exec 已授权：用户 PATH 上、位于用户 profile 下的目录——授不上只是那个工具在容器里叫不出来，不算边界漏了";
const char* const kWhyForeign =
    "跨家只读：读放行（这一家 bootstrap 真的要读它），写/删显式拒绝 —— 写坏别家的登录态会让那一家下一趟直接起不来，而且不会有任何报错";
const char* const kWhyCredential =
    "凭据隔离：Agent 读不到用户的密钥/令牌/cookie（seatbelt ⑤ᵇ 的 Windows 等价物）——这一趟这一家自己的登录态不在这份清单里";
const char* const kWhyCredentialWrite = "凭据根可以读但不许写/删——写坏它等于替用户改了别的工具的登录配置";
const char* const kWhyAgentState =
    "MarrowBay 自己的状态（配置、身份库、闸目录）显式拒绝写/删——Runtime 改得动它就等于自己给自己改配置、批权限";
const char* const kWhyToolRoot =
    "工具链与版本管理器的根只读可跑，哪怕它落在可写的目录里——写得进去就能在里面种下用户之后在边界外跑的程序";
const char* const kWhyTraverse =
    "祖先链穿越位（FILE_TRAVERSE，不继承、不含读）——令牌若没有 Bypass Traverse Checking，缺这一级就到不了底下任何授过权的路径；系统目录落不上只计数";

// Emits each entry of a sorted copy once (by `key`).
template <typename KeyFn>
void EachOnce(const std::vector<std::string>& list, std::set<std::string>& seen, KeyFn key,
              const std::function<void(const std::string&)>& emit) {
  // Sorting makes the result independent of the order in the plan. Where two spellings share a
  // key, the one that sorts first is emitted: with case folded, "/Tmp" wins over "/tmp". The
  // caller owns `seen`, so passing the same set for several lists also drops entries that an
  // earlier list has already emitted.
  for (const auto& e : Sorted(list)) {
    const std::string k = key(e);
    if (k.empty() || !seen.insert(k).second) continue;
    emit(e);
  }
}

// The workspace gets exactly the rights whose tiers were granted, one bit for each, and no rule at
// all when none of the three is. The other folders here get read, write and delete whatever the
// tiers are, since the Runtime needs them to start and resume.
void DirGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  const SandboxPlan& p = in.Plan;
  const bool r = vocab::IsGranted(p.Granted, vocab::tier::kRead);
  const bool w = vocab::IsGranted(p.Granted, vocab::tier::kWrite);
  const bool d = vocab::IsGranted(p.Granted, vocab::tier::kDanger);
  if (r || w || d) out.push_back({p.Workspace, {r, w, d, false, false}, false, kAcRequired, kWhyWorkspace});
  std::set<std::string> seen;
  EachOnce(p.StateDirs, seen, [](const std::string& e) { return e; },
           [&](const std::string& e) { out.push_back({e, RWD(), false, kAcRequired, kWhyStateDir}); });
  // The run's kept home and its build bucket (both lie under the agent's
  // configuration root, which is otherwise closed for writing).
  if (!TrimSpace(p.RunHome).empty()) out.push_back({p.RunHome, RWD(), false, kAcRequired, kWhyRunHome});
  if (!TrimSpace(p.BuildDaemonBucket).empty()) {
    out.push_back({p.BuildDaemonBucket, RWD(), false, kAcRequired, kWhyBucket});
  }
  // `seen` still holds the state folders, so an MCP folder that is also a state folder keeps only
  // the earlier rule and its reason. The run home and the bucket are not in the set; if they
  // repeat, the final merge joins them.
  EachOnce(p.McpDirs, seen, [](const std::string& e) { return std::string(TrimSpace(e)); },
           [&](const std::string& e) {
             if (!e.empty()) out.push_back({e, RWD(), false, kAcRequired, kWhyMcpDir});
           });
}

// No tier is checked here: the plan's list alone decides, and an empty list gives no rules.
void SystemTargetGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  std::set<std::string> seen;
  EachOnce(in.Plan.SystemTargets, seen, [](const std::string& e) { return std::string(TrimSpace(e)); },
           [&](const std::string& e) {
             out.push_back({std::string(TrimSpace(e)), RWD(), false, kAcRequired, kWhySystem});
           });
}

// Entries are keyed exactly as written. One made only of blanks gets past this point and is
// dropped by BoundaryGrantSet.
void FileGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  std::set<std::string> seen;
  EachOnce(in.Plan.StateFilePrefixes, seen, [](const std::string& e) { return e; },
           [&](const std::string& e) { out.push_back({e, RWD(), false, kAcRequired, kWhyStateFile}); });
}

void ExecGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  std::set<std::string> seen;
  auto trimmed = [](const std::string& e) { return std::string(TrimSpace(e)); };
  // One `seen` set serves all three lists, so their order matters: a program listed both in
  // ExecAllow and in AuthAllowExec is emitted once, with the ExecAllow reason.
  for (const auto& [list, why] : {std::pair{&in.Plan.ExecAllow, kWhyExecAllow},
                                  std::pair{&in.Plan.AuthAllowExec, kWhyAuthExec},
                                  std::pair{&in.Plan.ExecAllowLiteral, kWhyExecLiteral}}) {
    EachOnce(*list, seen, trimmed,
             [&, why = why](const std::string& e) { out.push_back({trimmed(e), RX(), false, kAcRequired, why}); });
  }
}

void GateGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  const SandboxPlan& p = in.Plan;
  const AcAccess read{true, false, false, false, false};
  const AcAccess write{false, true, false, false, false};
  const AcAccess writeDelete{false, true, true, false, false};
  // Makes two rules for one file: an allow for reading and a deny for writing and deleting. The
  // deny is needed because the file may lie below a folder that is writable for the run. The two
  // stay separate through the merge, whose key includes the side.
  auto readOnly = [&](const std::string& f, const char* allowWhy, const char* denyWhy) {
    const std::string t(TrimSpace(f));
    if (t.empty()) return;
    out.push_back({t, read, false, kAcRequired, allowWhy});
    out.push_back({t, writeDelete, true, kAcRequired, denyWhy});
  };
  // Grants Write without Read or Delete: the writer can add to the file but cannot read it back or
  // remove it through this rule. A blank path adds nothing.
  auto appendOnly = [&](const std::string& f, const char* why) {
    const std::string t(TrimSpace(f));
    if (!t.empty()) out.push_back({t, write, false, kAcRequired, why});
  };
  readOnly(p.ExecGateContext, kWhyGateAllow, kWhyGateDeny);
  appendOnly(p.ExecGateJournal, kWhyJournal);
  appendOnly(p.ToolJournal, kWhyToolJournal);
  appendOnly(p.ExecGateRequest, kWhyRequests);
  readOnly(p.ExecGateVerdict, kWhyVerdictAllow, kWhyVerdictDeny);
  readOnly(p.PermRulesFile, kWhyRulesAllow, kWhyRulesDeny);
  readOnly(p.McpConfig, kWhyMcpAllow, kWhyMcpDeny);
}

bool IsBatch(std::string_view bin) {
  const std::string ext = AsciiLower(AcExt(TrimSpace(bin)));
  return ext == ".cmd" || ext == ".bat";
}

// The innermost folder named node_modules that holds `path`, or "".
std::string EnclosingNodeModules(const std::string& path) {
  // Walks up one path component at a time, with `end` just past the component being tested, so the
  // deepest match wins. For "/a/node_modules/x/node_modules/y/bin" it tests "bin", then "y", then
  // returns "/a/node_modules/x/node_modules". A first component with no separator before it is not
  // tested.
  for (std::size_t end = path.size(); end != std::string::npos && end > 0;) {
    const std::size_t slash = path.find_last_of("\\/", end - 1);
    if (slash == std::string::npos) break;
    const std::string_view name(path.data() + slash + 1, end - slash - 1);
    if (AsciiLower(name) == "node_modules") return path.substr(0, end);
    end = slash;
  }
  return {};
}

// Works from the text of RuntimeBin alone. A bare program name, or one directly under "/", has no
// folder part in AcSplitDir and so yields no rules.
void RuntimeSelfGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  const std::string bin(TrimSpace(in.RuntimeBin));
  if (bin.empty()) return;
  auto [dir, sep] = AcSplitDir(bin);
  if (dir.empty()) return;
  out.push_back({dir, RX(), false, kAcRequired, kWhyRuntimeDir});
  // An npm package's entry script (the real path behind the launcher)
  // starts programs of the packages beside it.
  if (const std::string tree = EnclosingNodeModules(dir); !tree.empty()) {
    out.push_back({tree, RX(), false, kAcRequired, kWhyPackageTree});
  }
  // A batch launcher refers to files around it, so it needs more than its own folder. For
  // "C:\tools\bin\x.cmd" the rules cover "C:\tools\bin", "C:\tools\bin\node_modules" and, because
  // the folder is named "bin", the install root "C:\tools". The separator found in the path is
  // reused for the added name.
  if (!IsBatch(bin)) return;
  out.push_back({dir + sep + "node_modules", RX(), false, kAcRequired, kWhyNodeModules});
  auto [parent, psep] = AcSplitDir(dir);
  const std::string last = dir.substr(dir.find_last_of("\\/") + 1);
  if (AsciiLower(last) == "bin" && !parent.empty()) {
    out.push_back({parent, RX(), false, kAcRequired, kWhyInstallRoot});
  }
}

void InterpreterGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  // Only batch launchers need the interpreter's folder opened separately; for any other program
  // this adds nothing.
  if (!IsBatch(in.RuntimeBin)) return;
  LookPathFn look = in.LookPath;
  if (!look) {
    // Without a supplied lookup, the search uses this process's PATH, which can differ from the
    // PATH in `in.Env` that UserPathGrants reads.
    look = [](const std::string& name) {
      const char* path = std::getenv("PATH");
      return platform::LookPath(name, path ? path : "");
    };
  }
  std::string found;
  for (const char* name : {"node", "node.exe"}) {
    auto r = look(name);
    if (r.ok() && !TrimSpace(*r).empty()) {
      found = std::string(TrimSpace(*r));
      break;
    }
  }
  if (found.empty()) return;
  auto [dir, sep] = AcSplitDir(found);
  // A node under a Windows system root, such as "C:\Program Files\nodejs", needs no rule because
  // confined programs can already run it there.
  if (dir.empty() || !AcUnderAny(dir, AcWindowsSystemRoots(in.Env)).empty()) return;
  out.push_back({dir, RX(), false, kAcRequired,
                 AcWhy::Own("node 所在目录（" + found +
                            "）——.cmd/.bat 入口（npm shim）要靠它起 node.exe；不给 = cmd.exe 报「拒绝访问。」，进程起了任务却 exit=1")});
}

void TempGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  // Keys are folded but the emitted path keeps its spelling, so %TEMP% and %TMP% naming the same
  // folder, with or without a trailing separator, give one rule.
  std::set<std::string> seen;
  EachOnce(in.TempDirs, seen, [&](const std::string& e) { return Fold(in.os, e); },
           [&](const std::string& e) { out.push_back({EndTrim(e), RWD(), false, kAcRequired, kWhyTemp}); });
}

void ToolchainGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  std::set<std::string> seen;
  EachOnce(in.ToolchainRoots, seen, [&](const std::string& e) { return Fold(in.os, e); },
           [&](const std::string& e) { out.push_back({EndTrim(e), RX(), false, kAcRequired, kWhyToolchain}); });
}

// The system folders every confined program may read and run already:
// Windows' own trees, or on other systems the trees the host boundary
// opens itself.
std::vector<std::string> SystemRootsFor(platform::Os os, const std::vector<std::string>& env) {
  if (os == platform::Os::kWindows) return AcWindowsSystemRoots(env);
  return {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt"};
}

bool NativeAbsolute(platform::Os os, std::string_view p) {
  return os == platform::Os::kWindows ? AcIsWindowsPath(p) : TrimSpace(p).starts_with("/");
}

// The comparison form of a path for row 10 on `os`.
std::string NormFor(platform::Os os, std::string_view p) {
  // On Windows both slash directions become "\", because PATH, the profile and the plan may spell
  // the same folder differently. Elsewhere a backslash is left alone.
  if (os == platform::Os::kWindows) return AcNormWin(p);
  return Fold(os, p);
}

// True only for a path strictly below `dir`; callers test equality themselves. Both arguments must
// already be in the same comparison form. Requiring a separator after the prefix keeps "/home/al"
// from matching "/home/alice". The root needs its own case, since it already ends in the
// separator.
bool StartsWithDir(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path[dir.size()] == '\\' || path[dir.size()] == '/');
}

// Opens the user's PATH folders for reading and running, but leaves out those whose rule would
// reach too far or add nothing. The rules are advisory. An empty PathListSep or an unset PATH
// turns the whole step off.
void UserPathGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  if (in.PathListSep.empty()) return;
  const std::string pathVar = AcEnvLookupFold(in.Env, "PATH");
  if (pathVar.empty()) return;
  const platform::Os os = in.os;
  const std::string home = NormFor(os, in.UserProfile);
  const std::vector<std::string> roots = SystemRootsFor(os, in.Env);
  // Credential roots are converted once, before the loop, to the same form as the PATH entries
  // they are compared with.
  std::vector<std::string> creds;
  for (const auto& c : in.Plan.CredentialDenyRead) {
    std::string n = NormFor(os, c);
    if (!n.empty()) creds.push_back(std::move(n));
  }
  auto underRoot = [&](const std::string& n) {
    for (const auto& r : roots) {
      const std::string rn = NormFor(os, r);
      if (n == rn || StartsWithDir(n, rn)) return true;
    }
    return false;
  };
  std::set<std::string> seen;
  std::string_view rest = pathVar;
  const char sep = in.PathListSep.front();
  for (auto raw : vocab::text::Split(rest, sep)) {
    const std::string entry = EndTrim(raw);
    if (entry.empty()) continue;
    const std::string n = NormFor(os, entry);
    if (!seen.insert(n).second) continue;
    if (NativeAbsolute(os, entry)) {
      // A rule on the home folder or a parent of it would open the entire profile. With home
      // "/home/u", the entries "/home/u" and "/home" are skipped, while "/home/u/.local/bin" goes
      // on to the next checks.
      if (!home.empty() && (n == home || StartsWithDir(home, n))) continue;
      if (underRoot(n)) continue;
      bool nearCred = false;
      // Checks both directions. An entry above a credential root would expose it, and an entry
      // inside one would open part of it. With the root "/home/u/t/keys", both "/home/u/t" and
      // "/home/u/t/keys/bin" are skipped.
      for (const auto& c : creds) nearCred = nearCred || n == c || StartsWithDir(c, n) || StartsWithDir(n, c);
      if (nearCred) continue;
      out.push_back({entry, RX(), false, kAcAdvisory, kWhyUserPath});
    } else if (os == platform::Os::kWindows && vocab::IsGranted(in.Plan.Granted, vocab::tier::kExec) &&
               !home.empty() && StartsWithDir(n, home)) {
      out.push_back({entry, RX(), false, kAcAdvisory, kWhyUserPathExec});
    }
  }
}

// Closes credential roots, except those the run needs for its own login, then closes the
// write-protected roots. `seen` spans all the lists, so a root already handled as a credential
// does not get a second deny from a later list.
void CredentialDenyGrants(const BoundaryGrantInput& in, std::vector<AcGrant>& out) {
  const SandboxPlan& p = in.Plan;
  const platform::Os os = in.os;
  std::set<std::string> allowed;
  for (const auto& a : p.AuthAllowRead) {
    std::string n = Fold(os, a);
    if (!n.empty()) allowed.insert(std::move(n));
  }
  std::set<std::string> foreign;
  for (const auto& f : ForeignAuthReadPaths(p.AuthAllowReadForeign)) foreign.insert(Fold(os, f));
  // Exempts a root that equals an allowed login path or lies below one. A root that merely
  // contains an allowed path is not exempt.
  auto ownLogin = [&](const std::string& n) {
    if (allowed.contains(n)) return true;
    for (const auto& a : allowed) {
      if (StartsWithDir(n, a)) return true;
    }
    return false;
  };
  std::set<std::string> seen;
  for (const auto& e : Sorted(p.CredentialDenyRead)) {
    const std::string dir = EndTrim(e);
    const std::string n = Fold(os, e);
    if (n.empty() || !seen.insert(n).second || ownLogin(n)) continue;
    // A root that matches a foreign login path exactly stays readable and loses only Write and
    // Delete. Every other credential root reaching this point loses Read as well.
    if (foreign.contains(n)) {
      out.push_back({dir, {false, true, true, false, false}, true, kAcAdvisory, kWhyForeign});
    } else {
      out.push_back({dir, {true, true, true, false, false}, true, kAcAdvisory, kWhyCredential});
    }
  }
  // Roots that stay readable but are never written, and the agent's own
  // state: closed for writing and deleting.
  for (const auto& [list, why] : {std::pair{&p.CredentialDenyWrite, kWhyCredentialWrite},
                                  std::pair{&p.AgentStateDenyWrite, kWhyAgentState},
                                  std::pair{&p.ToolRootsDenyWrite, kWhyToolRoot}}) {
    // The three lists are read in this order, and a root present in two of them keeps the first
    // reason. The run's own login paths are exempt here too, since a token refresh has to write
    // them.
    for (const auto& e : Sorted(*list)) {
      const std::string dir = EndTrim(e);
      const std::string n = Fold(os, e);
      if (n.empty() || !seen.insert(n).second || ownLogin(n)) continue;
      out.push_back({dir, {false, true, true, false, false}, true, kAcAdvisory, why});
    }
  }
}

// Identifies a merged rule. The side is part of the key, so one path can carry both an allow and a
// deny, as the gate files do, without their rights being mixed.
struct Key {
  std::string path;
  bool deny;
  bool operator<(const Key& o) const { return std::tie(deny, path) < std::tie(o.deny, o.path); }
};

}  // namespace

AcWhy AcWhy::Own(std::string text) {
  AcWhy w;
  // The text lives on the heap behind a shared pointer, so copying or moving an AcWhy leaves
  // `view_` pointing at the same valid characters.
  w.own_ = std::make_shared<const std::string>(std::move(text));
  w.view_ = *w.own_;
  return w;
}

void AcWhy::Append(const AcWhy& other) {
  // The joined text is finished before the assignment, because `view_` may point into the string
  // that the assignment releases.
  std::string joined;
  joined.reserve(view_.size() + 3 + other.view_.size());
  joined.append(view_).append(" + ").append(other.view_);
  *this = Own(std::move(joined));
}

// Any value other than kAcAdvisory reads as "required".
std::string_view AcLevelText(int level) { return level == kAcAdvisory ? "advisory" : "required"; }

// The merge key of a path: trailing separators go, a lone root separator stays, and case folds
// only where the system ignores it. Blanks and slash direction are kept as given.
std::string AcKeyPath(platform::Os os, std::string_view dir) {
  std::string t(vocab::text::TrimRightChars(dir, "\\/"));
  if (t.empty() && !dir.empty() && (dir.front() == '/' || dir.front() == '\\')) t = std::string(1, dir.front());
  return CaseFold(os) ? AsciiLower(t) : t;
}

std::string AcNormWin(std::string_view path) {
  std::string s(TrimSpace(path));
  std::replace(s.begin(), s.end(), '/', '\\');
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return AsciiLower(s);
}

bool AcIsWindowsPath(std::string_view path) {
  const std::string_view p = TrimSpace(path);
  if (p.size() < 2) return false;
  if (p.starts_with("\\\\")) return true;
  if (!std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':') return false;
  // "C:", "C:\x" and "C:/x" pass. "C:x" does not, because Windows resolves it against the current
  // folder of that drive.
  return p.size() == 2 || p[2] == '\\' || p[2] == '/';
}

std::vector<std::string> AcWindowsSystemRoots(const std::vector<std::string>& env) {
  // The usual locations come first so the check still works when the environment lacks these
  // variables. Repeats do no harm, as the list is only searched for a containing root.
  std::vector<std::string> out = {"C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)"};
  for (const char* name : {"SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    std::string v = EndTrim(AcEnvLookupFold(env, name));
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

std::string AcUnderAny(std::string_view path, const std::vector<std::string>& roots) {
  const std::string p = AcNormWin(path);
  if (p.empty()) return {};
  for (const auto& r : roots) {
    const std::string n = AcNormWin(r);
    if (n.empty()) continue;
    // Returns the root as the caller spelled it, or an empty string when none contains the path.
    // The separator test keeps "C:\Windows2" out of "C:\Windows".
    if (p == n || (p.size() > n.size() && p.compare(0, n.size(), n) == 0 && p[n.size()] == '\\')) return r;
  }
  return {};
}

// Names match without regard to case on every system, and the first match wins. A missing variable
// and an empty one both return an empty string.
std::string AcEnvLookupFold(const std::vector<std::string>& env, std::string_view name) {
  const std::string want = AsciiLower(name);
  for (const auto& e : env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (AsciiLower(std::string_view(e).substr(0, eq)) == want) return e.substr(eq + 1);
  }
  return {};
}

std::string AcExt(std::string_view path) {
  std::string_view elem = path;
  const auto sep = path.find_last_of("\\/");
  // Only the last path element is searched, so the dot in "C:\v1.2\tool" is not taken for an
  // extension.
  if (sep != std::string_view::npos && sep != 0) elem = path.substr(sep + 1);
  const auto dot = elem.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(elem.substr(dot));
}

// Returns the folder together with the separator that followed it, so callers can extend the path
// in its own style. Both parts are empty when there is no separator or only a leading one.
std::pair<std::string, std::string> AcSplitDir(std::string_view path) {
  const auto sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos || sep == 0) return {};
  return {std::string(path.substr(0, sep)), std::string(1, path[sep])};
}

// Lists parents from the nearest upward: "C:\a\b" gives "C:\a" and "C:\", and "/a/b/c" gives
// "/a/b" and "/a" but not "/".
std::vector<std::string> AcAncestors(std::string_view path) {
  std::string cur = EndTrim(path);
  const bool network = cur.starts_with("\\\\");
  std::vector<std::string> out;
  for (;;) {
    const auto sep = cur.find_last_of("\\/");
    if (sep == std::string::npos || sep == 0) break;
    std::string cand = cur.substr(0, sep);
    // On a network path the climb stops at the share: "\\srv\share\x" yields "\\srv\share", and
    // the bare server name is not treated as a folder.
    if (network) {
      std::string_view rest = std::string_view(cand).substr(2);
      if (rest.find_first_of("\\/") == std::string_view::npos) break;
    }
    // The drive root keeps its backslash, because "C:" alone means the current folder on that
    // drive.
    if (sep == 2 && cur[1] == ':') {
      out.push_back(cur.substr(0, 2) + "\\");
      break;
    }
    out.push_back(cand);
    cur = std::move(cand);
  }
  return out;
}

std::vector<AcGrant> AcTraverseGrants(platform::Os os, const std::vector<std::string>& dirs) {
  std::set<std::string> seen;
  // The given folders are marked first, so one that is also a parent of another does not get a
  // second rule. Shared parents are emitted once.
  for (const auto& d : dirs) seen.insert(Fold(os, d));
  std::vector<AcGrant> out;
  for (const auto& d : Sorted(dirs)) {
    for (const auto& a : AcAncestors(d)) {
      if (!seen.insert(Fold(os, a)).second) continue;
      out.push_back({a, {false, false, false, false, true}, false, kAcAdvisory, kWhyTraverse});
    }
  }
  return out;
}

// The collectors' order decides which spelling of a repeated path is kept and how its reasons are
// strung together. Changing it changes the output text but not the combined rights.
std::vector<AcGrant> BoundaryGrantSet(const BoundaryGrantInput& in) {
  std::vector<AcGrant> all;
  DirGrants(in, all);
  SystemTargetGrants(in, all);
  FileGrants(in, all);
  ExecGrants(in, all);
  GateGrants(in, all);
  RuntimeSelfGrants(in, all);
  InterpreterGrants(in, all);
  TempGrants(in, all);
  ToolchainGrants(in, all);
  UserPathGrants(in, all);
  CredentialDenyGrants(in, all);

  std::map<Key, std::size_t> index;
  std::vector<Key> order;
  std::vector<AcGrant> merged;
  for (auto& g : all) {
    // Blank paths and rules that grant nothing end here, so collectors may emit them without
    // checking.
    if (TrimSpace(g.Dir).empty() || !g.Access.any()) continue;
    Key k{AcKeyPath(in.os, g.Dir), g.Deny};
    auto it = index.find(k);
    if (it == index.end()) {
      index.emplace(k, merged.size());
      order.push_back(k);
      merged.push_back(std::move(g));
      continue;
    }
    AcGrant& m = merged[it->second];
    // Rights add up and the smaller level value wins. A folder listed both as temporary and as a
    // toolchain root ends up as one rule with Read, Write, Delete and Exec, carrying both reasons.
    m.Access.Read = m.Access.Read || g.Access.Read;
    m.Access.Write = m.Access.Write || g.Access.Write;
    m.Access.Delete = m.Access.Delete || g.Access.Delete;
    m.Access.Exec = m.Access.Exec || g.Access.Exec;
    m.Level = std::min(m.Level, g.Level);
    m.Why.Append(g.Why);
  }
  std::vector<std::string> allowDirs;
  for (auto& m : merged) {
    // Deny rules must not get the Traverse bit, since there it would refuse passage instead of
    // allowing it.
    if (m.Deny) continue;
    m.Access.Traverse = true;
  }
  for (const auto& k : order) {
    if (!k.deny) allowDirs.push_back(merged[index[k]].Dir);
  }
  for (auto& t : AcTraverseGrants(in.os, allowDirs)) {
    Key k{AcKeyPath(in.os, t.Dir), false};
    // Only an allow rule on the parent makes the traverse rule redundant. A deny on the same
    // folder has a different key and does not suppress it.
    if (index.contains(k)) continue;
    index.emplace(k, merged.size());
    merged.push_back(std::move(t));
  }
  // Deny rules first, then by key path; each key is worked out once, not
  // at every comparison.
  std::vector<std::string> keys;
  keys.reserve(merged.size());
  for (const auto& m : merged) keys.push_back(AcKeyPath(in.os, m.Dir));
  std::vector<std::size_t> rank(merged.size());
  for (std::size_t i = 0; i < rank.size(); ++i) rank[i] = i;
  // Sorts positions instead of the rules, so `merged` and `keys` stay lined up while the
  // comparison reads them. The rules are moved out only once sorting is done.
  std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) {
    if (merged[a].Deny != merged[b].Deny) return merged[a].Deny;
    return keys[a] < keys[b];
  });
  std::vector<AcGrant> sorted;
  sorted.reserve(merged.size());
  for (std::size_t i : rank) sorted.push_back(std::move(merged[i]));
  return sorted;
}

}  // namespace enforce
