/*
 * Explains where a permission tier ends up on a Runtime's command line, and warns when the
 * boundary cannot prove that web access is blocked. The explanations come from one constant table
 * keyed by kind and tier; PermissionEnforcementExplanation puts the caller's landing and reason
 * first and adds the table's note if there is one. The warning is separate from that table: it
 * depends on the kind being non-empty, the granted tiers and whether the boundary is on. All
 * functions only build or return text, so nothing here grants or denies a permission.
 */
#include "runtimes/permission_notes.h"

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace {

// Keys are "kind/tier" in lower case. The table is deliberately looked up without normalizing, so
// a new key must match the spelling callers pass. Not every pair has an entry: claude has exec,
// write and push but no read, and a missing pair simply means no note. The texts are shown as they
// stand, so a change to a Runtime's flags in its spec needs a matching change here.
const std::map<std::string, std::string, std::less<>>& Notes() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"claude/exec",
       "落在唯一的自批开关 --dangerously-skip-permissions 上（它的 help 写的是 Bypass all permission checks）；"
       "命令由内置工具服务器的 marrowbay_exec 和命令守卫按生效权限裁决。早先在 --allowedTools 里显式列过解释器和构建命令，"
       "一次实测里多出的一条裸 Bash 让递归删除删掉了文件，之后撤掉了；命令行上不放任何清单这条规则一直保留"},
      {"claude/write",
       "同一个开关。早先用 --permission-mode dontAsk（不用 acceptEdits：它只批文件编辑，非交互时命令全丢），"
       "后来干脆不带权限模式，因为非交互下只有全拒和全放两种，全拒连网页搜索都拒了；写得成写不成由工具服务器裁决"},
      {"claude/push",
       "push 在命令行上已经没有落点；以前是 --allowedTools 里的三条 Bash(git push:*)、Bash(git fetch:*)、Bash(git pull:*)，"
       "现在走 exec 那条路：命令行上什么都不放，由命令守卫按已授予的档位裁决"},
      {"codex/exec",
       "-c approval_policy=… 已从命令行撤下；exec 没有落点，因为唯一的开关 --dangerously-bypass-approvals-and-sandbox "
       "已经放在 write 那一格；命令由 marrowbay_exec 和命令守卫裁决。当年用 -c 而不用 --ask-for-approval，"
       "是因为后者只有顶层 codex 命令认、codex exec 会拒（真出过事：六分钟里七次零秒失败）；现在仍有一道参数检查让真 CLI "
       "把拼好的每一条命令行都解析一遍"},
      {"codex/read",
       "唯一的开关 --dangerously-bypass-approvals-and-sandbox（它的 help 说是给外面已有沙箱的环境用的，执行体正是如此）；"
       "早先是 -c sandbox_mode=read-only，一个系统级沙箱，读回回合上下文里的沙箱策略验过，随权限配置一起撤下"},
      {"codex/write",
       "同一个开关；早先 -c sandbox_mode=workspace-write 会拒掉工作区外的一切，而员工得读系统目录、SDK 和包目录；"
       "边界现在由任务范围守住"},
      {"codex/push",
       "沙箱模式只有 read-only 和 workspace-write，没有一个维度能放行 push；网络访问由沙箱整体决定，没验过它能把 push 单独分出来"},
      {"gemini/exec",
       "--approval-mode 只有 default、auto_edit、yolo、plan；auto_edit 已给了 write，放行命令就得用 yolo，而 yolo "
       "批准一切工具（连 push 和删除），等于为了少实现而多授权，系统不允许；所以这一档在命令行上没有落点：命令走内置工具服务器，"
       "它的 MCP 设置（经 GEMINI_CLI_HOME 指向的一份独立主目录，服务器 marrowbay 受信）同时从 Runtime 的工具里去掉 "
       "run_shell_command、write_file 和 replace，marrowbay_exec 成了跑命令的唯一途径"},
      {"gemini/read",
       "--approval-mode plan：受信目录里是只读；不受信的目录里退回 default，而非交互下每个需要确认的工具调用都会失败，两条路都落在只读"},
      {"gemini/write",
       "--approval-mode auto_edit；写模式需要受信目录，否则退回 default，写入硬失败；执行体从不替用户加 --skip-trust"},
      {"agy/exec",
       "经组合权限参数：只有授予 exec 时才在 --mode accept-edits 后面加 --dangerously-skip-permissions（没有 exec 时什么都不加，"
       "read 和 write 两格逐字节不变）。实测只带 --mode accept-edits 时文件写进去了、命令却没跑（无头模式自动拒了 command 权限），"
       "加上那个参数两件事都成了；边界靠外面三层（系统沙箱、命令守卫垫片、工具服务器的生效权限）守，不靠 agy 自己的审批门；"
       "agy 没有工具通道，exec 没有第二条路；因为它的 permission 能力不是 yes，仍记为自管"},
      {"agy/write",
       "--mode accept-edits，验过能兜住写；兜不住命令（见 agy/exec）；没有哪个 --mode 取值能兜住只读（不带、带 plan、"
       "带 plan --sandbox 都建出了文件；--sandbox 只管终端命令）；只有它设置文件里全局的严格工具权限能做到，而执行体不改用户的全局配置"},
      {"agy/read",
       "既然没有哪个 --mode 能拦住写，适配器的只读参数老老实实是空的、不可强制：不放一个只是看起来在管事的参数"},
      {"qwen/read", "经组合权限参数：只读时传 --approval-mode plan，声明为不可强制：参数是发出去了，守不守得住没验过"},
      {"qwen/write", "授予 write 时传 --approval-mode yolo；审批门交给外面的沙箱、命令守卫和工具服务器"},
      {"qwen/exec",
       "授予 write 或 exec 时传 --approval-mode yolo，因为它自动模式的分类器不认识 MCP 工具，非交互下连 marrowbay_write 和 "
       "marrowbay_exec 都拒（在真实 Linux 机器上看到过）；边界是外面那几层，不是 qwen 的审批门"},
      {"codebuddy/exec",
       "spec 的 exec 与非 exec 参数都是 --allowedTools 加上四个以 mcp__marrowbay__ 开头的工具名（与 claude 同一份清单），"
       "所以授不授 exec 命令行都一样，命令由工具服务器裁决；以前是 --allowedTools Bash，一次实跑里写工具被拒、模型改用 Bash 写、"
       "执行体把它拦下、任务失败；只读强制没验过，所以仍是自管"},
      {"kimi/write", "spec 没有写参数：它默认就会改文件，也没有放行写入的开关，所以这一档没有落点"},
      {"pi/write", "spec 没有写参数：Pi 没有审批模式或 plan 开关（那些是 Oh My Pi 的，两者已经分叉）"},
      {"ohmypi/read", "spec 没有只读参数：它的只读长什么样没验过，所以不猜参数"},
      {"acp/read",
       "ACP 是协议不是可执行文件；JSON-RPC 会话客户端还不存在，所以权限参数无从谈起：这一格代表缺一个客户端，而不是缺登录"},
      {"mcp/read",
       "MCP server 提供工具和数据、不执行任务，所以没有权限开关；曾有一个设置向导把它当成了能用的 MCP Runtime，那种假绿不许再出现"},
      {"generic/read",
       "认不出的可执行文件没有通用的只读开关；通用适配器什么都不传，调用方要么拒绝，要么让用户用 --allow-unenforced-readonly "
       "明确自担风险"},
  };
  return m;
}

}  // namespace

// An unknown pair gives an empty string, which callers use as the sign that there is no note; an
// entry with empty text would look the same. "Codex" with "push" finds nothing, because the key is
// "codex/push".
std::string PermissionLandingNote(std::string_view kind, std::string_view tier) {
  std::string key = std::string(kind) + "/" + std::string(tier);
  auto it = Notes().find(key);
  return it == Notes().end() ? std::string() : it->second;
}

std::vector<std::string> PermissionLandingNoteKeys() {
  std::vector<std::string> keys;
  // Walking a std::map visits keys in ascending order, which is what makes the result sorted
  // without a separate step.
  for (const auto& [k, v] : Notes()) keys.push_back(k);
  return keys;
}

// For codex and push with landing "无" and reason "理由", the result is "命令行落点：无；档位理由：理由", then "。"
// and the codex/push note. Landing and reason are inserted unchecked, so empty ones leave their
// labels standing with nothing after them.
std::string PermissionEnforcementExplanation(std::string_view kind, std::string_view tier, std::string_view landing,
                                             std::string_view reason) {
  std::string s = "命令行落点：" + std::string(landing) + "；档位理由：" + std::string(reason);
  std::string note = PermissionLandingNote(kind, tier);
  // The full stop is added only together with a note, so a text without one ends right after the
  // reason.
  if (!note.empty()) s += "。" + note;
  return s;
}

// RuntimeNeedsOwnNetwork does not consult this list, so adding or removing a kind here leaves its
// answer, and the warning below, unchanged.
const std::vector<std::string>& OwnNetworkRuntimeKinds() {
  static const std::vector<std::string> kinds = {"claude",   "codex", "gemini",    "qwen",     "mimo",
                                                 "kimi",     "agy",   "antigravity", "codebuddy", "opencode",
                                                 "pi",       "ohmypi", "mcp",      "acp"};
  return kinds;
}

// False only for an empty or blank kind; "mytool", which no table lists, gives true.
bool RuntimeNeedsOwnNetwork(std::string_view kind) {
  std::string k = base::ToLower(vocab::text::TrimSpace(kind));
  // Listed kinds and every other non-empty kind alike: each talks to a model.
  return !k.empty();
}

std::string WebBoundaryHeadsUp(std::string_view kind, const std::vector<std::string>& grantedTiers, bool boundaryOn) {
  // With the boundary off there is no claim of blocking to qualify, and without a kind there is no
  // model traffic to explain, so both cases stay silent.
  if (!boundaryOn || !RuntimeNeedsOwnNetwork(kind)) return {};
  for (const auto& t : grantedTiers) {
    // Either tier is enough to drop the warning, since the sentence speaks of both web and push as
    // not provably blocked. Tier names are compared exactly.
    if (t == "web" || t == "push") return {};
  }
  // Only blanks are removed, so the sentence shows the kind in the caller's own letter case: "
  // codex " appears as "codex", and "Claude" keeps its capital.
  std::string k(vocab::text::TrimSpace(kind));
  if (k.empty()) k = "这一家 Runtime";
  return "「访问互联网」这一档没批：" + k +
         " 连自己的模型不受影响（那是 control plane，边界不断它），但内核层分不开两者 ⇒ web / push 证不出被拦住 ⇒ "
         "这一笔如实记账，任务照常派给它跑（真正的硬阻断只有凭据外泄与越界写工作区外两类）";
}

}  // namespace runtimes
