/*
 * Works out which command-line arguments take a Runtime's native tools away, and words the notes
 * for the user. The adapter's name leads to a registry kind, the kind to a table row, and the
 * row's tool names go back to the adapter, which turns them into its own arguments. A step with
 * nothing to give ends in an empty result, so arguments and note appear together or not at all.
 */
#include "runtimes/native_denial.h"

#include <map>

#include "runtimes/registry.h"
#include "vocab/text_util.h"

namespace runtimes {

namespace text = vocab::text;

namespace {

NativeToolExclusion StandingRow(std::string_view kind) {
  // Filled once, at the first call, and only read afterwards. std::less<> lets find take the
  // string_view without building a string.
  static const std::map<std::string, NativeToolExclusion, std::less<>> table = [] {
    std::map<std::string, NativeToolExclusion, std::less<>> m;
    m["claude"] = {"argv", {"Read", "Grep", "Glob", "NotebookRead", "Write", "Edit", "MultiEdit", "NotebookEdit",
                            "Bash", "Monitor"}, ""};
    m["codebuddy"] = {"argv", {"Read", "Write", "Edit", "Bash"}, ""};
    m["qwen"] = {"config",
                 {"read_file", "read_many_files", "search_file_content", "write_file", "replace", "run_shell_command"},
                 ""};
    m["gemini"] = {"config", {"write_file", "replace", "run_shell_command"}, ""};
    m["agy"] = {"config", {"write_file", "replace", "run_shell_command"}, ""};
    m["opencode"] = {"config", {"read", "write", "edit", "bash"}, ""};
    m["mimo"] = {"config", {"read", "write", "edit", "bash"}, ""};
    return m;
  }();
  auto it = table.find(kind);
  return it == table.end() ? NativeToolExclusion{} : it->second;
}

}  // namespace

NativeToolExclusion NativeToolExclusionFor(std::string_view kind) { return StandingRow(kind); }

std::string RuntimeKindByAdapterName(std::string_view name) {
  const std::string_view want = text::TrimSpace(name);
  if (want.empty()) return {};
  auto rows = RuntimeRegistry();
  for (const auto& d : *rows) {
    if (!d.New) continue;
    // The name is known only to an adapter object, so one is built for each row until a match. A
    // row whose constructor fails is passed over.
    auto a = d.New();
    if (a.ok() && *a && (*a)->Name() == want) return d.Kind;
  }
  return {};
}

ScopeBoundaryDenial ScopeBoundaryDenies(const RuntimeAdapter& adapter, const NativeToolExclusionLookup& exclusionOf) {
  const auto* deny = As<NativeToolDenyCapable>(adapter);
  if (!deny) return {};
  const NativeToolExclusion row = exclusionOf(RuntimeKindByAdapterName(adapter.Name()));
  // Rows under "config" end here: their tools are listed, but no arguments come from them.
  if (row.Mechanism != "argv" || row.Tools.empty()) return {};
  ToolArgsResult r = deny->NativeToolDenyArgs(row.Tools);
  if (!r.found || r.args.empty()) return {};
  ScopeBoundaryDenial out;
  out.args = std::move(r.args);
  // The note names the tools of the row, not the arguments the adapter made from them.
  out.note = "🔒 已把 Runtime 原生的 " + text::Join(row.Tools, "、") +
             " 摘掉，读 / 写 / 改 / 执行一律走内建 Tool Server（marrowbay_read/write/edit/exec）——"
             "越界写与凭据外泄两条边界靠它守（工作区外的路径会被 DecideCommandInScope 认出来）";
  return out;
}

std::string ScopeBoundaryWeakNote(const RuntimeAdapter& adapter) {
  return "⚠️ 这一趟没接上内建 Tool Server，原生工具一个都没摘（摘了它就没工具可用）——照常开跑，但越界写与凭据这两条边界这一趟只剩 " +
         adapter.Name() + " 自己的行为，MarrowBay 拦不住，事后由 fs 基线归因如实记账";
}

}  // namespace runtimes
