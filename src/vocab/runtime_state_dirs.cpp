/*
 * Maps home folders to the runtimes that own them, and works out whether a deletion would be
 * stopped by a boundary. StateDirOwnedByOther looks a path up in the shared constant table, and
 * its result feeds the refusal text of ForeignStateWhy. DeletionCoverageOf asks in turn for a
 * covering layer, the target's place relative to the workspace, and the writable tree it may lie
 * in. All matching is on path text; the disk is not consulted.
 */
#include "vocab/runtime_state_dirs.h"

#include <algorithm>

#include "vocab/config_roots.h"
#include "vocab/shell_segments.h"

namespace vocab {
namespace {

std::string Slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The table is built once and its views point at string literals, so folders and row pointers
// taken from it stay valid after the call. A folder may have several owners, and a kind several
// folders: agy is listed for .gemini, .agy and .antigravity.
const std::vector<RuntimeStateDir>& RuntimeStateDirs() {
  static const std::vector<RuntimeStateDir> table = {
      {".claude", {"claude"}},      {".codex", {"codex"}},         {".gemini", {"gemini", "agy"}},
      {".qwen", {"qwen"}},          {".kimi", {"kimi"}},           {".kimi-code", {"kimi"}},
      {".mimocode", {"mimo"}},      {".codebuddy", {"codebuddy"}}, {".opencode", {"opencode"}},
      {".pi", {"pi"}},              {".omp", {"ohmypi"}},          {".agy", {"agy"}},
      {".antigravity", {"agy"}},    {".config/opencode", {"opencode"}},
      // The other folders of the kinds that keep their state where the XDG
      // folders usually lie.
      {".cache/opencode", {"opencode"}},       {".local/share/opencode", {"opencode"}},
      {".local/state/opencode", {"opencode"}}, {".config/mimocode", {"mimo"}},
      {".local/share/mimocode", {"mimo"}},     {".local/state/mimocode", {"mimo"}},
  };
  return table;
}

std::vector<std::string_view> RuntimeOwnStateFolders(std::string_view kind) {
  std::string k = AsciiLower(TrimBlank(kind));
  std::vector<std::string_view> out;
  if (k.empty()) return out;
  for (const auto& r : RuntimeStateDirs()) {
    if (std::find(r.owners.begin(), r.owners.end(), k) != r.owners.end()) out.push_back(r.folder);
  }
  return out;
}

// Blank input for the kind or home, or an empty path, gives a result that is not foreign. The path
// is compared exactly, including case, and must use the separator of `os`.
ForeignStateDir StateDirOwnedByOther(std::string_view path, std::string_view kind, std::string_view home,
                                     platform::Os os) {
  ForeignStateDir out;
  std::string k = AsciiLower(TrimBlank(kind));
  if (path.empty() || k.empty() || TrimBlank(home).empty()) return out;
  std::vector<const RuntimeStateDir*> rows;
  for (const auto& r : RuntimeStateDirs()) rows.push_back(&r);
  // Longer folders come first, so a nested folder would be matched before its parent; equal
  // lengths keep their table order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RuntimeStateDir* a, const RuntimeStateDir* b) { return a->folder.size() > b->folder.size(); });
  char sep = platform::PathSeparator(os);
  for (const auto* r : rows) {
    std::string d = JoinForOS(os, {std::string(home), std::string(r->folder)});
    // The character after the folder must be a separator, otherwise "/home/ana/.kimi-code2/x"
    // would match .kimi-code by its prefix.
    bool hit = path == d || (path.size() > d.size() && path.substr(0, d.size()) == d && path[d.size()] == sep);
    if (!hit) continue;
    // Sharing ownership is enough: for a path in .gemini, both gemini and agy return here with
    // nothing foreign.
    if (std::find(r->owners.begin(), r->owners.end(), k) != r->owners.end()) return out;
    out.foreign = true;
    out.folder = d;
    for (auto o : r->owners) out.owners.emplace_back(o);
    return out;
  }
  return out;
}

std::string ForeignStateWhy(const ForeignStateDir& f) {
  std::string owners;
  for (const auto& o : f.owners) owners += (owners.empty() ? "" : "/") + o;
  return "这条命令要**写**别家 Runtime 的状态目录（" + f.folder + "，归 " + owners +
         "）—— 每一家自己的会话与登录态只有它自己能改。读是全开的，写不行：改坏了对方下一趟直接起不来，而且不会有任何报错";
}

// A present outer boundary takes precedence over a confined tool channel, so its summary becomes
// the layer named in later explanations. With neither, ok stays false.
BoundaryCover Covering(const HardBoundaryFact& b) {
  if (b.present) return {b.summary, true};
  if (b.tool_channel_confined) {
    return {"受控工具通道（Runtime 原生读/写/改/执行工具这一趟已摘掉，一律经内建 Tool Server 与 exec_guard，判决源同为 "
            "perms.Effective）",
            true};
  }
  return {};
}

// Both sides are brought to forward slashes first, so "C:\work\app\build\out.js" in workspace
// "C:\work\app" yields "build/out.js". A leading ~ is not expanded and counts as outside. The
// comparison keeps case.
InsideWorkspace DeletionTargetInsideWorkspace(std::string_view target, std::string_view workspace) {
  std::string t = Slashes(TrimBlank(target));
  if (!t.empty() && t[0] == '~') return {false, t};
  bool abs = (!t.empty() && t[0] == '/') || (t.size() >= 3 && IsAsciiLetter(t[0]) && t[1] == ':' && t[2] == '/');
  if (abs) {
    std::string w = Slashes(TrimBlank(workspace));
    while (!w.empty() && w.back() == '/') w.pop_back();
    // With an empty w, the prefix test below would look for a lone "/" and accept nearly every
    // path that begins with one.
    if (w.empty()) return {false, t};
    if (t == w) return {true, ""};
    // Comparing with the slash appended keeps a sibling such as "C:/work/app2" from passing as
    // part of "C:/work/app".
    if (t.size() > w.size() + 1 && t.compare(0, w.size() + 1, w + "/") == 0) return {true, t.substr(w.size() + 1)};
    return {false, t};
  }
  if (t.compare(0, 2, "./") == 0) t = t.substr(2);
  if (!t.empty() && t[0] == '/') t = t.substr(1);
  return {true, t};
}

// Returns the matching root as the caller spelled it, not the normalised copy, so it can be quoted
// in a message. An empty result means that no root holds the target.
std::string WritableIsleContaining(std::string_view target, const std::vector<std::string>& roots) {
  std::string t = Slashes(TrimBlank(target));
  for (const auto& root : roots) {
    std::string r = Slashes(TrimBlank(root));
    while (!r.empty() && r.back() == '/') r.pop_back();
    if (r.empty()) continue;
    if (t == r || (t.size() > r.size() && t.compare(0, r.size(), r) == 0 && t[r.size()] == '/')) return root;
  }
  return {};
}

// The checks run from the least known to the most specific, and each refusal carries its own
// reason. Uncertainty counts as not covered: a blank target, no layer, or an outside target
// without a list of roots.
DeletionCoverage DeletionCoverageOf(std::string_view target, std::string_view workspace, const GrantedTiers& granted,
                                    const HardBoundaryFact& boundary,
                                    const std::optional<std::vector<std::string>>& roots) {
  if (TrimBlank(target).empty()) {
    return {false, "说不出这条任务要删的是哪个东西 —— 判不出边界罩不罩得住"};
  }
  BoundaryCover cover = Covering(boundary);
  if (!cover.ok) {
    return {false,
            "这一趟既没套上外层边界、Runtime 的原生写/删/执行通道也没关 —— 删除动作没有任何一层拦得住（exec_guard "
            "垫片按它自己的说明拦不住绝对路径调用与 Runtime 自带的文件工具）"};
  }
  InsideWorkspace in = DeletionTargetInsideWorkspace(target, workspace);
  // A build-output folder the task names for deletion is the user's word,
  // not a build tool replacing what it made: the folder gets no pass here.
  if (in.inside && IsGranted(granted, tier::kWrite)) {
    return {false, "工作区内、而这一趟批了「写文件」—— " + cover.layer +
                       " 里删除与原子写共用同一条原语（unlink），分不开：三平台实测未批 danger 时 `rm -rf` 照样 "
                       "rc=0，文件真的没了"};
  }
  if (in.inside) {
    return {true, "工作区内、而这一趟没批「写文件」—— " + cover.layer +
                      " 下工作区整棵改不动，删除同样落在这条规则下（内核那一层：macOS/Linux 实测 Operation not "
                      "permitted，文件还在；受控通道那一层：2026-09-03 实拍 permission_denials 里逐字记着 tool_name: "
                      "Write）"};
  }
  // A missing list differs from an empty one: missing means the writable trees are unknown, while
  // empty means there are none and the target ends up covered.
  if (!roots) {
    return {false,
            "目标在工作区之外，而这一层拿不到这台机器的可写树清单 —— 判不出它落不落在 Runtime 状态目录那座岛上"};
  }
  if (std::string isle = WritableIsleContaining(target, *roots); !isle.empty()) {
    return {false, "目标落在 " + isle + " 这棵**必须可写**的状态树里（Runtime 会话/缓存靠它）—— 边界对它是放行的，删得掉"};
  }
  return {true, "目标在工作区之外、也不在任何一棵状态树里 —— " + cover.layer + " 对区外路径的写/删是拦得住的"};
}

}  // namespace vocab
