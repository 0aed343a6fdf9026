/*
 * Recognizes, from the text of a shell command alone, a Runtime reading its own login or looking
 * for its host IDE, collects the tool names that permission rules may use, and words the notes
 * recorded when a check fails but the task goes on. The command checks trim and lower-case their
 * input, then match prefixes and substrings from small tables; shell syntax is not parsed. The
 * vocabulary is built afresh on each call and passed to UnknownPermRuleTools, whose result is the
 * kind of list PermVocabularyGapNote turns into text. Nothing is shared between calls except one
 * constant list.
 */
#include "runtimes/own_auth.h"

#include "base/unicode.h"
#include "runtimes/native_denial.h"
#include "runtimes/packages.h"
#include "runtimes/registry.h"
#include "runtimes/trim.h"

namespace runtimes {
namespace {

std::string NormKind(std::string_view kind) { return base::ToLower(TrimWs(kind)); }

// Entries must be lower case, because they are searched for in a lower-cased command. Each entry
// counts as one hit of its own.
const std::vector<std::string>& IdeNeedles() {
  static const std::vector<std::string> n = {
      "visual studio code", "code helper", "cursor helper", "windsurf helper", "devin helper",
      "devin.app",          "intellij",    "pycharm",       "webstorm",        "jetbrains",
      "vscodium",           "zed helper",  "sublime text"};
  return n;
}


}  // namespace

// The trailing blank is part of the prefix: the account flag has to come first, with its value as
// a separate word.
std::vector<std::string> RuntimeOwnAuthCommands(std::string_view kind) {
  if (NormKind(kind) == "claude") return {"security find-generic-password -a "};
  return {};
}

std::vector<std::string> RuntimeOwnKeychainServices(std::string_view kind) {
  if (NormKind(kind) == "claude") return {"claude code"};
  return {};
}

std::vector<std::string> RuntimeOwnAuthSafeCommands(std::string_view kind) {
  std::string k = NormKind(kind);
  if (k == "agy" || k == "antigravity" || k == "gemini") return {"security default-keychain", "security list-keychains"};
  return {};
}

// A safe prefix settles the answer alone, while an own-auth prefix also needs a service name
// somewhere in the command. For claude, a lookup with -s "GitHub" passes the prefix but contains
// no "claude code", so the result is false. Kinds with neither table entry, such as codex, get
// false for every command.
bool IsRuntimeOwnAuthCommand(std::string_view kind, std::string_view command) {
  const std::string c = base::ToLower(TrimWs(command));
  for (const auto& p : RuntimeOwnAuthSafeCommands(kind)) {
    if (c.starts_with(base::ToLower(p))) return true;
  }
  for (const auto& p : RuntimeOwnAuthCommands(kind)) {
    if (!c.starts_with(base::ToLower(p))) continue;
    for (const auto& svc : RuntimeOwnKeychainServices(kind)) {
      if (c.find(base::ToLower(svc)) != std::string::npos) return true;
    }
    // The first own-auth prefix that matches decides; later prefixes would not be tried.
    return false;
  }
  return false;
}

bool IsRuntimeSelfProbeCommand(std::string_view command) {
  const std::string c = base::ToLower(TrimWs(command));
  if (c.empty()) return false;
  // Without a blank, find_first_of gives npos and substr keeps the whole command as the head.
  std::string head = c.substr(0, c.find_first_of(" \t"));
  // Drops the directory, so /usr/bin/pgrep is compared as pgrep. An extension stays, so grep.exe
  // does not match.
  if (auto slash = head.find_last_of("/\\"); slash != std::string::npos) head = head.substr(slash + 1);
  if (head != "grep" && head != "egrep" && head != "ps" && head != "pgrep") return false;
  int hits = 0;
  for (const auto& n : IdeNeedles()) {
    // Names are searched for in the whole line, not just the head's arguments, so in `ps aux |
    // grep ...` those after the pipe count. Each name adds at most one hit, however often it is
    // repeated.
    if (c.find(n) != std::string::npos && ++hits >= 2) return true;
  }
  return false;
}

// The set says which names are recognized, not which are allowed, so tools that are switched off
// or denied belong in it. Comparison is exact in letter case, and duplicates from the three
// sources collapse.
std::set<std::string, std::less<>> ContractToolVocabulary(const std::vector<std::string>& deniedNativeTools) {
  std::set<std::string, std::less<>> v = {
      "Bash", "Read", "Edit", "Write", "MultiEdit", "NotebookEdit", "WebFetch", "WebSearch", "Glob", "Grep", "LS",
      "Task", "TodoWrite",
      "mcp__marrowbay__marrowbay_read", "mcp__marrowbay__marrowbay_glob", "mcp__marrowbay__marrowbay_lsp",
      "mcp__marrowbay__marrowbay_write", "mcp__marrowbay__marrowbay_edit", "mcp__marrowbay__marrowbay_exec",
      "mcp__marrowbay__marrowbay_dispatch", "mcp__marrowbay__marrowbay_plan_workflow",
      "ToolSearch", "DeferExecuteTool"};
  for (const auto& row : *RuntimeRegistry()) {
    for (auto& t : NativeToolExclusionFor(row.Kind).Tools) v.insert(t);
  }
  v.insert(deniedNativeTools.begin(), deniedNativeTools.end());
  return v;
}

std::vector<std::string> UnknownContractPermRuleTools(const std::vector<std::string>& args,
                                                      const std::vector<std::string>& deniedNativeTools) {
  return UnknownPermRuleTools(args, ContractToolVocabulary(deniedNativeTools));
}

// Only kind and version have fallback words; a blank reason leaves nothing after the colon.
std::string RuntimeGrammarProbeNote(std::string_view kind, std::string_view version, std::string_view why) {
  std::string k = TrimWs(kind), v = TrimWs(version), w = TrimWs(why);
  if (k.empty()) k = "这一家 Runtime";
  if (v.empty()) v = "版本核不到";
  return k + "（" + v + "）对我们下发的权限参数有异议：" + w +
         "。**任务照常执行** —— 这是 Runtime 版本 / 参数差异的一笔账，不是拒跑的理由；"
         "边界由 MarrowBay Tool Server + exec_guard + 文件系统基线守，与它认不认这个开关无关。";
}

// The kind goes into the text as given, without trimming or a fallback.
std::string ToolChannelProbeNote(std::string_view kind, const ToolChannelVerdictView& verdict) {
  const std::string k(kind);
  std::string first;
  // Only this exact state blames our own side; any other value, even an empty one, gets the
  // wording that the Runtime cannot use the channel.
  if (verdict.State == "MARROWBAY_TOOL_CHANNEL_DEFECT") {
    first = "marrowbay_tool_channel_defect: **这是 MarrowBay 自己的缺陷，不是 " + k + " 接不进来**（" + verdict.Stage +
            " 级探针）：" + verdict.Why +
            " —— 按 v1.0 裁定 §六，这一类不许算到 Runtime 头上、也不许换家绕过去；"
            "要修的是 MarrowBay 这一侧的 Tool registration / allowedTools / 权限投影 / 塞进模型输入的那段话。";
  } else {
    first = "runtime_switch_tool_channel_incompatible: " + k + " 用不了 MarrowBay 受控工具通道（" + verdict.Stage +
            " 级探针）：" + verdict.Why +
            " —— 这不是权限问题，写/改/执行只走内建 Tool Server；同一条任务改交给一家已验证过通道的 Runtime。";
  }
  return first +
         " **任务照常执行**：Runtime 原生读 / 写 / 改 / 执行工具都在，"
         "由 exec_guard 垫片与文件系统基线归因守边界；这一笔只是账。";
}

// The count is the number of entries passed in, with no merging here.
std::string PermVocabularyGapNote(std::string_view kind, const std::vector<std::string>& rules) {
  if (rules.empty()) return {};
  std::string k = TrimWs(kind);
  if (k.empty()) k = "这一家 Runtime";
  std::string joined;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) joined += "、";
    joined += rules[i];
  }
  return "下发给 " + k + " 的权限规则里有 " + std::to_string(rules.size()) + " 条，工具名 MarrowBay 的词表不认得（" +
         joined +
         "）。**任务照常执行** —— 这是我们这边的词表没跟上（Runtime 出了新工具名，"
         "或我们自己新写了规则忘了补词表），不是你配错了。"
         "代价是这几条规则到了对面可能是一句空话：那一格边界由 OS Sandbox / "
         "exec_guard / Tool Server 兜底，但**它没有第二道**，所以记这一笔账。";
}

}  // namespace runtimes
