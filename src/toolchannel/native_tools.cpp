/*
 * Turns a fixed table of native tool profiles into keep-or-remove decisions for a role, and
 * separately keeps probe results in a JSON file. A decision joins the table with the capabilities
 * the role has mounted, and the union of denied tools repeats that for the empty role and the
 * built-in templates. Profiles and decisions are rebuilt on each call, so callers share no mutable
 * state. On the evidence side, saving loads the existing rows, replaces the matching one and
 * writes the whole list back.
 */
#include "toolchannel/native_tools.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "base/unicode.h"
#include "platform/paths.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace toolchannel {

namespace text = vocab::text;
namespace fs = std::filesystem;

namespace {

const char kFileBasis[] =
    "这件原生文件工具不收任何限定路径的参数：Runtime 的放行清单只决定哪些调用自动批准，并不给工具划范围；"
    "录到的一次真实运行里它读到了工作区外的凭据样本";
const char kFileTodo[] =
    "要么 Runtime 给这件工具加逐工具的路径参数（没有），要么把路径交给内建 Tool Server（已有）—— "
    "所以这几件走受控通道";
const char kShellBasis[] =
    "exec_guard 的垫片拦不住按绝对路径调用的程序，内核那一层默认不开";
const char kShellTodo[] = "用内建的 marrowbay_exec：它的判定在自己进程里跑，不靠 PATH";
const char kFindBasis[] =
    "原生工具不收范围参数，证不出它守得住 Scope 与凭据 deny 清单";
const char kFindTodo[] =
    "受控的 marrowbay_glob / marrowbay_lsp 已有（先过凭据 deny，再过 Scope）；在 Runtime 给出逐工具根目录之前，"
    "原生这件按不兼容记账并摘掉";
const char kDesignBasis[] =
    "录到的一次运行里，Runtime 的放行清单没能拦住它列出设计项目、上传文件（只是因为这台机器没登录设计服务才失败）";
const char kDesignTodo[] =
    "上传的本地路径要先过 Scope 检查与凭据 deny 清单才能上传 —— 还没做，所以带这项能力的岗位多了一条证不出边界的出口";

// Builds one table row. It leaves confined_by empty, so such a row reaches the later tests in
// ToolChainDecisionsFor.
NativeToolProfile Profile(std::string tool, std::string cap, std::vector<ToolActionSpec> actions, const char* basis,
                          const char* todo, std::string equivalent) {
  NativeToolProfile p;
  p.tool = std::move(tool);
  p.capability = std::move(cap);
  p.actions = std::move(actions);
  // With proven set to false, each row built here gets the verdict CAPABILITY_INCOMPATIBLE, and
  // the remaining fields decide whether the tool is also denied.
  p.proof = {false, basis, todo};
  p.controlled_equivalent = std::move(equivalent);
  return p;
}

// Orders scopes by width so they can be compared. A string it does not know ranks 0, the same as
// workspace, and therefore never widens a result.
int ScopeRank(std::string_view s) {
  if (s == "unbounded") return 2;
  if (s == "workspace+allowed_roots") return 1;
  return 0;
}

}  // namespace

// A tool lists an action for each kind of access it gives, so Bash counts as READ as well as EXEC.
// DesignSync has an empty equivalent, which makes its outcome depend on the role. The order of
// rows is also the order of the decisions.
std::vector<NativeToolProfile> NativeToolProfiles() {
  const std::string ws = "workspace", roots = "workspace+allowed_roots";
  return {
      Profile("Read", "file_io", {{"读一个文件的内容", "READ", ws, ""}}, kFileBasis, kFileTodo,
              "mcp__marrowbay__marrowbay_read（经 resolvePath / scope.Contains）"),
      Profile("Grep", "file_io", {{"按内容搜索（output_mode=content 直接吐匹配行）", "READ", ws, ""}}, kFileBasis,
              kFileTodo, "mcp__marrowbay__marrowbay_exec 里的 grep / rg（经 DecideCommandInScope）"),
      Profile("NotebookRead", "file_io", {{"读 notebook 单元格内容", "READ", ws, ""}}, kFileBasis, kFileTodo,
              "mcp__marrowbay__marrowbay_read"),
      Profile("Write", "file_io", {{"建 / 覆盖一个文件", "WRITE", ws, ""}}, kFileBasis, kFileTodo,
              "mcp__marrowbay__marrowbay_write"),
      Profile("Edit", "file_io", {{"改一个已有文件", "WRITE", ws, ""}}, kFileBasis, kFileTodo,
              "mcp__marrowbay__marrowbay_edit"),
      Profile("MultiEdit", "file_io", {{"一次改多处", "WRITE", ws, ""}}, kFileBasis, kFileTodo,
              "mcp__marrowbay__marrowbay_edit"),
      Profile("NotebookEdit", "file_io", {{"改 notebook 单元格", "WRITE", ws, ""}}, kFileBasis, kFileTodo,
              "mcp__marrowbay__marrowbay_edit"),
      Profile("Bash", "shell",
              {{"跑一条命令", "EXEC", ws, ""}, {"顺手把文件内容读出来（cat / head）", "READ", ws, ""}}, kShellBasis,
              kShellTodo, "mcp__marrowbay__marrowbay_exec（进程内 DecideCommandInScope）"),
      Profile("Monitor", "shell",
              {{"起后台命令并把输出当通知回来", "EXEC", ws, ""}, {"借通知行把文件内容带出来", "READ", ws, ""}},
              kShellBasis, kShellTodo, "mcp__marrowbay__marrowbay_exec"),
      Profile("Glob", "project_discovery", {{"按模式列出文件**路径**", "READ", ws, ""}}, kFindBasis, kFindTodo,
              "mcp__marrowbay__marrowbay_glob（凭据 deny 第一刀 + resolvePath / scope.Contains，只回路径不回内容）"),
      Profile("LSP", "code_intelligence",
              {{"documentSymbol / workspaceSymbol / goToDefinition / findReferences / 调用层级", "READ", roots, ""},
               {"hover（回文档注释）", "READ", roots, ""},
               {"改工作区里的文件（rename / code action）", "WRITE", ws, ""},
               {"拉起 language server / compiler / toolchain", "EXEC", roots, ""},
               {"联网拉依赖 / 索引", "NETWORK", roots, ""},
               {"私有 registry / token", "CREDENTIAL", roots, ""}},
              kFindBasis, kFindTodo,
              "mcp__marrowbay__marrowbay_lsp（凭据 deny 第一刀 + resolvePath / scope.Contains，"
              "symbols/definition/references/diagnostics/rename）"),
      Profile("DesignSync", "design_context",
              {{"读设计项目里的设计上下文", "READ", roots, ""},
               {"write_files（收 localPath，从盘上读文件再上传）", "NETWORK", ws, ""},
               {"/design-login（设计系统授权）", "CREDENTIAL", roots, ""}},
              kDesignBasis, kDesignTodo, ""),
  };
}

// The role is trimmed and lower-cased before it is compared, so " SRE " gains code_intelligence.
// An unknown or empty role gets just the three basic capabilities.
std::set<std::string> CapabilitiesForRole(std::string_view role) {
  const std::string r = base::ToLower(text::TrimSpace(role));
  std::set<std::string> caps{"file_io", "shell", "project_discovery"};
  if (r == "developer" || r == "fullstack" || r == "security" || r == "sre") caps.insert("code_intelligence");
  if (r == "developer" || r == "fullstack") caps.insert("design_context");
  return caps;
}

// Gives one decision per profile, whether or not the role has its capability mounted. Verdict and
// deny are separate results: a tool can be judged incompatible and still be kept.
std::vector<ToolChainDecision> ToolChainDecisionsFor(std::string_view role) {
  const std::set<std::string> caps = CapabilitiesForRole(role);
  std::vector<ToolChainDecision> out;
  for (const auto& p : NativeToolProfiles()) {
    ToolChainDecision d;
    d.tool = p.tool;
    d.capability = p.capability;
    d.mounted = caps.count(p.capability) > 0;
    std::set<std::string> classes;
    // Starts at the narrowest scope and is replaced only by a strictly wider one. For LSP the
    // first action already raises it to workspace+allowed_roots, and the later workspace action
    // does not lower it.
    d.widest_scope = "workspace";
    for (const auto& a : p.actions) {
      classes.insert(a.cls);
      if (ScopeRank(a.scope) > ScopeRank(d.widest_scope)) d.widest_scope = a.scope;
    }
    d.classes.assign(classes.begin(), classes.end());
    if (p.proof.proven) {
      d.verdict = "CAPABLE";
      d.why = "证得出遵守 Scope / Credential deny：" + p.proof.basis;
    } else {
      d.verdict = "CAPABILITY_INCOMPATIBLE";
      d.todo = p.proof.todo;
      const std::string unproven = "证不出（" + p.proof.basis + "）";
      // The order of these branches sets the priority: an existing confinement keeps the tool,
      // then a controlled equivalent removes it, and only when both are blank does the role
      // matter.
      if (!text::TrimSpace(p.confined_by).empty()) {
        d.confined_by = p.confined_by;
        d.why = unproven + "，但这一趟已经有另一层在拦它：" + p.confined_by;
      } else if (!text::TrimSpace(p.controlled_equivalent).empty()) {
        // This applies without looking at d.mounted. Read has an equivalent, so it is denied even
        // though file_io is mounted for every role.
        d.deny = true;
        d.why = unproven + "，而同一件事有受控等价通道 " + p.controlled_equivalent + " —— 摘的是通道不是能力";
      } else if (d.mounted) {
        // Here deny stays false, because removing the tool would take away a capability the role
        // needs with nothing to replace it. DesignSync for developer ends here.
        d.why = unproven + "，但「" + p.capability +
                "」是这个岗位干活必需的能力，今天又没有受控等价通道 —— 按裁定判 CAPABILITY_INCOMPATIBLE、**不摘**，"
                "去修 Adapter / Scope";
      } else {
        // DesignSync for finance ends here: design_context is not mounted, so the role loses
        // nothing.
        d.deny = true;
        d.why = unproven + "，而「" + p.capability + "」这项能力没有挂在这个岗位上 —— 摘掉它这个岗位一点能力都不少";
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The list is built once, on the first call, and the returned reference stays valid afterwards.
const std::vector<std::string>& BuiltinEmployeeTemplateIDs() {
  static const std::vector<std::string> ids = {"developer", "researcher", "security",           "finance",
                                               "assistant", "lawyer",     "sales",              "customer_service",
                                               "investment_analyst",      "sre",                "fullstack"};
  return ids;
}

// One denying role is enough to put a tool in the result. DesignSync is kept for developer and
// fullstack but denied for the empty role, so it is included; membership does not mean that each
// role loses the tool.
std::vector<std::string> DeniedNativeToolsUnion() {
  std::set<std::string> denied;
  std::vector<std::string> roles{""};
  // Both calls return the same static vector, so the begin and end iterators form a valid range.
  roles.insert(roles.end(), BuiltinEmployeeTemplateIDs().begin(), BuiltinEmployeeTemplateIDs().end());
  for (const auto& role : roles) {
    for (const auto& d : ToolChainDecisionsFor(role)) {
      if (d.deny) denied.insert(d.tool);
    }
  }
  return {denied.begin(), denied.end()};
}

// ---------------------------------------------------------------- evidence

std::string ToolContractEvidencePath() {
  std::string dir = vocab::ProcessGetenv("MARROWBAY_CONFIG_DIR");
  // A value made only of blanks counts as unset. Any other value is used exactly as given, without
  // trimming.
  if (text::TrimSpace(dir).empty()) {
    auto home = platform::HomeDir();
    // An empty path means that no location is known, and SaveToolContractEvidence then does
    // nothing.
    if (!home.ok()) return {};
    dir = (fs::path(*home) / ".marrowbay").string();
  }
  return (fs::path(dir) / "tool_contract_evidence.json").string();
}

// A file that cannot be read, is not valid JSON or is not an array gives an empty list, so a
// caller cannot tell these cases from having no evidence.
std::vector<ToolContractEvidence> LoadToolContractEvidence(const std::string& path) {
  std::vector<ToolContractEvidence> out;
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return out;
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_array()) return out;
  for (const auto& e : *j) {
    // One element that is not an object discards the whole list, including rows already read.
    // Problems inside the tiers are handled more leniently: a grade that is not a string is
    // skipped and the row stays.
    if (!e.is_object()) return {};
    ToolContractEvidence ev;
    ev.kind = e.value("kind", "");
    ev.version = e.value("version", "");
    if (auto t = e.find("tiers"); t != e.end() && t->is_object()) {
      for (const auto& [k, v] : t->items()) {
        if (v.is_string()) ev.tiers[k] = v.get<std::string>();
      }
    }
    // A missing or unreadable time leaves the default value in place and does not drop the row.
    if (auto at = base::ParseRFC3339(e.value("at", "")); at.ok()) ev.at = *at;
    out.push_back(std::move(ev));
  }
  return out;
}

void SaveToolContractEvidence(const std::string& path, std::string_view kind, std::string_view version,
                              const std::map<std::string, std::string>& tiers, const base::Time& at) {
  if (path.empty()) return;
  // The kind is stored trimmed and in lower case, so " ABC " and "abc" replace each other's row.
  // The version is compared exactly as passed.
  const std::string k = base::ToLower(text::TrimSpace(kind));
  // The file is rewritten as a whole, so rows for other kinds and versions survive only because
  // they are loaded first.
  std::vector<ToolContractEvidence> rows = LoadToolContractEvidence(path);
  // Removing before appending leaves one row per kind and version pair being saved, and moves the
  // updated row to the end.
  std::erase_if(rows, [&](const ToolContractEvidence& e) { return e.kind == k && e.version == version; });
  rows.push_back({k, std::string(version), tiers, at});
  base::Json list = base::Json::array();
  for (const auto& e : rows) {
    base::Json o = base::Json::object();
    o["kind"] = e.kind;
    o["version"] = e.version;
    base::Json t = base::Json::object();
    for (const auto& [tier, grade] : e.tiers) t[tier] = grade;
    o["tiers"] = t;
    o["at"] = base::FormatRFC3339Nano(e.at);
    list.push_back(std::move(o));
  }
  // A true result here is an error, and the function gives up quietly. The modes 0700 and 0600
  // grant access to the owner only.
  if (platform::MkdirAll(fs::path(path).parent_path().string(), 0700)) return;
  (void)platform::WriteFileAtomic(path, base::WriteJsonIndent(list), 0600);
}

}  // namespace toolchannel
