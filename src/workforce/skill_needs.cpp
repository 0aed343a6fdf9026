/*
 * Works out what a set of skills needs: permissions, web tools, how strongly it depends on the
 * web, and programs on the machine. Two constant tables keyed by skill id hold the facts, one for
 * permissions and web use, the other for programs. The single-skill functions copy rows out of
 * them, and the functions taking several ids merge those rows so that the stricter need wins. An
 * id absent from a table adds nothing and raises no error, so a misspelt id looks like a skill
 * without needs. The tables are built on first use and stay constant afterwards.
 */
#include "workforce/skill_needs.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/json_record.h"
#include "provision/probe.h"
#include "vocab/perm.h"
#include "workforce/text.h"

namespace workforce {

// Serves both single and merged needs. In a merged one, "why" holds the reasons of several skills
// joined into one text.
base::Json ToJson(const SkillEnvNeed& n) {
  base::JsonOut out;
  out.Str("tool", n.Tool);
  out.Str("category", n.Category);
  out.Bool("required", n.Required);
  out.Str("min_version", n.MinVersion, true);
  out.Str("why", n.Why);
  return out.take();
}

namespace {

using Strings = std::vector<std::string>;

// One row per skill. In the table, web_tools is true exactly for the rows whose perms contain
// "web"; keep the two in step, because RequiredToolsForSkills goes by the flag while
// WebModeForSkills goes by the permission.
struct ReqRow {
  const char* id;
  Strings perms;
  bool web_tools;
  // Read by WebModeForSkills only when perms contain "web". True means the skill can still deliver
  // without the network.
  bool web_optional;
  const char* why;
};

// A function-local static is built on the first call, so it is ready even for callers that run
// during static initialization, and pointers to its rows stay valid afterwards. Row order matters
// to RequirementSkillIDs, which returns the ids as they stand here. Keep ids unique: FindReq stops
// at the first match, so a second row with the same id would have no effect on lookups.
const std::vector<ReqRow>& ReqRows() {
  static const std::vector<ReqRow> rows = {
      {"pdf_analysis", {"read"}, false, false, "读本机的 PDF / 长文档"},
      {"document_summary", {"read", "exec"}, false, false, "读文档并归纳"},
      {"document_compare", {"read", "exec"}, false, false, "逐段比对两份文档"},
      {"contract_review", {"read"}, false, false, "读合同全文"},
      {"clause_risk", {"read"}, false, false, "逐条读条款"},
      {"ticket_analysis", {"read"}, false, false, "读工单导出"},
      {"ticket_triage", {"read"}, false, false, "读工单并分类"},
      {"filing_analysis", {"read"}, false, false, "读财报文件"},
      {"financial_analysis", {"read", "write", "exec"}, false, false,
       "读账目与流水并算出指标；结果要落成文件 —— 只读的话他只能把结论说在聊天里，关掉就没了"},
      {"cost_analysis", {"read", "write", "exec"}, false, false, "读成本明细并出成本结构；结论要落盘"},
      {"cashflow_analysis", {"read", "write", "exec"}, false, false, "读现金流数据并按期间聚合；结论要落盘"},
      {"anomaly_detection", {"read", "write", "exec"}, false, false, "在已有数据里找异常；异常清单要留下来才能被核对"},
      {"code_analysis", {"read"}, false, false, "读代码"},
      {"meeting_summary", {"read"}, false, false, "读会议记录"},
      {"risk_analysis", {"read"}, false, false, "读证据并判风险"},
      {"report_generation", {"read", "write"}, false, false,
       "报告要落成文件交给用户；只读的话它只能把结论说在聊天里，关掉就没了"},
      {"knowledge_management", {"read", "write"}, false, false, "整理归档本身就是写文件"},
      {"risk_summary", {"read", "write"}, false, false, "风险摘要要落盘，否则律师给不出可留存的东西"},
      {"investment_report", {"read", "write", "web"}, true, true,
       "报告要落盘；联网能补上最新行情与公告，但只基于用户给的财报文件也交付得了 —— 所以联网这一档是 "
       "optional，缺了要**明说降级**，不许假装查过"},
      {"portfolio_notes", {"read", "write"}, false, false, "持仓笔记要写下来"},
      {"followup_draft", {"read", "write"}, false, false, "跟进草稿要落成文件"},
      {"reply_draft", {"read", "write"}, false, false, "回复草稿要落成文件"},
      {"faq_knowledge", {"read", "write"}, false, false, "FAQ / 知识库是写出来的"},
      {"sales_material", {"read", "write"}, false, false, "销售资料整理会重排文件"},
      {"file_organization", {"read", "write", "exec"}, false, false,
       "整理文件就是在动文件；批量改名 / 归档要跑 mv / find / 脚本，缺 exec 只能一个个手搬"},
      {"work_planning", {"read", "write"}, false, false, "计划要落盘才能被跟踪"},
      {"anomaly_alerting", {"read", "write"}, false, false,
       "把异常写成带证据的报告落盘。**不投递**——产品没有通知/告警出口，要不要看得靠你来读这份报告"},
      {"debugging", {"read", "write", "exec"}, false, false, "改代码 + 跑起来复现，缺 exec 就只能纸上谈兵"},
      {"testing", {"read", "exec"}, false, false, "跑测试"},
      {"deployment", {"read", "exec", "push", "sysops"}, false, false,
       "构建要 exec，推到远端要 push；落到本机起停服务 / 重载 nginx / 起容器要 sysops"},
      {"web_research", {"read", "exec", "web"}, true, false,
       "取回你给的公开链接并读它。只取不发，独立于 push（那是把东西推出去）。⚠️ 今天没有搜索引擎通道：能取已知 "
       "URL，**不能替你检索**"},
      {"lead_research", {"read", "write", "exec", "web"}, true, false,
       "取回公开网页读成线索笔记，结果落盘。不接 CRM / 企业数据库，也不能替你检索——只取你给得出的链接"},
      {"customer_research", {"read", "write", "exec", "web"}, true, false,
       "取回公开网页读成客户笔记，结果落盘。不接 CRM，也不能替你检索"},
      {"company_research", {"read", "write", "exec", "web"}, true, false,
       "取回公开资料页读成公司笔记，结果落盘。没有实时行情、不连交易所与券商，也不能替你检索"},
      {"api_monitoring", {"read", "write", "exec", "web"}, true, false,
       "监控外部接口必须够得着外网；探测要跑 curl / 探活脚本（exec）；基线与告警证据要落盘"},
      {"risk_detection", {"read", "write", "exec", "web"}, true, false,
       "查依赖与接口的已知风险要联网；跑依赖审计 / 扫描工具要 exec；证据要落盘"},
      {"service_management", {"read", "exec", "sysops"}, false, false, "起停 / 重载本机服务"},
      {"package_management", {"read", "exec", "sysops"}, false, false, "装 / 升级系统包与工具链（brew / apt 归 sysops）"},
      {"process_port_inspection", {"read", "exec"}, false, false, "ps / lsof / ss 看进程与端口"},
      {"network_diagnostics", {"read", "exec", "web"}, true, false, "探活 / DNS / 路由要出网"},
      {"log_analysis", {"read", "write", "exec"}, false, false, "grep / journalctl / docker logs，结论落盘"},
      {"backup_restore", {"read", "write", "exec"}, false, false,
       "打包备份 / 恢复到工作区（跨 scope 的恢复走 danger 卡，不在这里声明）"},
      {"deployment_rollback", {"read", "exec", "sysops"}, false, false, "部署新版本 / 回滚上一版要起停服务"},
      {"container_ops", {"read", "exec", "sysops"}, false, false, "docker 起停 / 构建 / 日志，写侧归 sysops"},
      {"webserver_config", {"read", "write", "exec", "sysops"}, false, false, "改 nginx 配置并 reload"},
      {"database_ops", {"read", "exec", "sysops"}, false, false,
       "起停数据库 / dump / 看状态；schema 迁移是 danger，不在这里声明"},
      {"dependency_install", {"read", "write", "exec"}, false, false, "npm / pip / go mod 装依赖，会改 lockfile"},
      {"build_test", {"read", "exec"}, false, false, "跑构建与测试"},
      {"service_bringup", {"read", "exec"}, false, false, "起本地开发服务（工作区内进程；系统服务归 sysops）"},
      {"api_verification", {"read", "exec", "web"}, true, false, "curl 打接口验证要出网"},
      {"containerize", {"read", "write", "exec"}, false, false,
       "写 Dockerfile 并 docker build（run / 起容器归 container_ops 的 sysops）"},
  };
  return rows;
}

// One row per pair of skill and tool, so a skill may have several rows or none. There is no column
// for a minimum version; EnvNeedsForSkill leaves that field empty.
struct EnvRow {
  const char* skill;
  const char* tool;
  const char* category;
  bool required;
  const char* why;
};

// These texts are copied into SkillEnvNeed::Category and from there into the JSON, so changing one
// changes the output.
constexpr char kC[] = "C_OFFICE_DOCUMENT";
constexpr char kE[] = "E_DATA_ANALYTICS";
constexpr char kB[] = "B_DEVELOPMENT";
constexpr char kD[] = "D_RESEARCH_WEB";
constexpr char kG[] = "G_INFRA_DEVOPS";

// The rows of one skill come out of EnvNeedsForSkill in this order. A skill with permissions but
// no row here, such as meeting_summary, gets an empty list. The curl row of investment_report is
// optional to agree with its web_optional flag in the other table; change the two together. Use
// the same category for a tool in all its rows, because a merge keeps the category it meets first.
const std::vector<EnvRow>& EnvRows() {
  static const std::vector<EnvRow> rows = {
      {"pdf_analysis", "pdftotext", kC, true, "论文与长文档绝大多数是 PDF；没有它，「读 PDF」这句话在这台机器上没有落点"},
      {"document_summary", "pdftotext", kC, true, "要总结的文档常常是 PDF"},
      {"document_summary", "pandoc", kC, false, "DOCX / PPTX / ODT 走 pandoc 转文本；只有 .md/.txt 的工作区不需要它"},
      {"document_compare", "pdftotext", kC, true, "逐段比对前要先把两份都变成文本"},
      {"document_compare", "pandoc", kC, true, "要比的两份常常一份 PDF 一份 DOCX —— 缺了它这个技能只能比同格式的"},
      {"contract_review", "pdftotext", kC, true, "合同以 PDF 居多"},
      {"contract_review", "pandoc", kC, true, "待签的合同多是 DOCX（要留痕批注）；读不了 DOCX 的「合同审阅」是半个"},
      {"clause_risk", "pdftotext", kC, true, "逐条读条款要先拿到条款原文"},
      {"filing_analysis", "pdftotext", kC, true, "财报与招股书是 PDF —— 这一条不是可选项，是这个技能的原料"},
      {"filing_analysis", "py_openpyxl", kE, false, "随财报附的明细表常是 XLSX"},
      {"financial_analysis", "py_pandas", kE, true, "账目与流水是表格；没有 pandas，「数据分析」只能靠肉眼读 CSV"},
      {"financial_analysis", "py_openpyxl", kE, true, "用户的账目多半是 XLSX，pandas 读 xlsx 要它当引擎"},
      {"cost_analysis", "py_pandas", kE, true, "成本明细是表格"},
      {"cost_analysis", "py_openpyxl", kE, true, "成本表多为 XLSX"},
      {"cashflow_analysis", "py_pandas", kE, true, "现金流要按期间聚合"},
      {"cashflow_analysis", "py_openpyxl", kE, true, "流水导出多为 XLSX"},
      {"anomaly_detection", "py_pandas", kE, true, "在数据里找异常要能把数据装进来"},
      {"code_analysis", "git", kB, true, "读代码要看历史与 diff；没有 git 就只能读当前这一份快照"},
      {"report_generation", "pandoc", kC, false, "报告落成 Markdown 不需要它；要交 DOCX / PDF 才需要"},
      {"risk_summary", "pandoc", kC, false, "摘要要交 DOCX 时才需要"},
      {"investment_report", "curl", kD, false, "联网补最新行情与公告；只基于用户给的财报文件也交付得了（与 WebOptional 同一个口径）"},
      {"investment_report", "py_pandas", kE, false, "要算指标时才需要"},
      {"investment_report", "pandoc", kC, false, "要交 DOCX / PDF 时才需要"},
      {"portfolio_notes", "py_openpyxl", kE, false, "持仓记录常是 XLSX"},
      {"sales_material", "pandoc", kC, false, "整理成 DOCX / PPTX 时才需要"},
      {"debugging", "git", kB, true, "改代码要出 diff，diff 靠 git"},
      {"testing", "git", kB, true, "跑测试前要知道改了什么"},
      {"testing", "node", kB, false, "前端 / Node 项目才需要"},
      {"deployment", "git", kB, true, "推到远端"},
      {"deployment", "docker", kG, false,
       "容器化部署才需要。**它永远是 ENV_REQUIRES_SYSTEM_CHANGE** —— 要装特权 helper，不存在无人值守路径"},
      {"deployment", "ssh", kG, false, "推到远端主机才需要。装了 ssh 不等于能读 ~/.ssh —— 那是 Credential 那一层"},
      {"web_research", "curl", kD, true, "取网页与 API。够得着 ≠ 允许 —— web 权限档另算"},
      {"lead_research", "curl", kD, true, "查线索要出网"},
      {"customer_research", "curl", kD, true, "查客户背景要出网"},
      {"company_research", "curl", kD, true, "查公开资料要出网"},
      {"company_research", "pdftotext", kC, false, "查到的公告常是 PDF"},
      {"api_monitoring", "curl", kD, true, "监控外部接口，本质就是反复去取它"},
      {"risk_detection", "curl", kD, true, "查依赖与接口的已知风险要出网"},
      {"risk_detection", "git", kB, true, "依赖清单与其变化在仓库里"},
      {"network_diagnostics", "curl", kD, true, "探活就是去取它；够得着 ≠ 允许，web 档另算"},
      {"log_analysis", "docker", kG, false, "docker logs 才需要；系统日志用 journalctl / 文件"},
      {"deployment_rollback", "git", kB, true, "回滚到上一版要知道上一版是哪个 commit"},
      {"deployment_rollback", "docker", kG, false, "容器化部署才需要"},
      {"container_ops", "docker", kG, true, "容器运维的原料就是 docker；没有它这个技能在这台机器上没有落点"},
      {"webserver_config", "nginx", kG, true, "改 nginx 配置并 reload：没装 nginx 这条技能一步都走不了"},
      {"database_ops", "psql", kE, false, "PostgreSQL 才需要；MySQL / SQLite 走各自的客户端，用到哪个探哪个"},
      {"dependency_install", "node", kB, false, "npm 项目才需要；pip / go mod 走基座里的 python / go"},
      {"build_test", "git", kB, true, "跑 build/test 前要知道改了什么"},
      {"build_test", "node", kB, false, "前端 / Node 项目才需要"},
      {"api_verification", "curl", kD, true, "打接口验证靠它"},
      {"containerize", "docker", kG, true, "写完 Dockerfile 要 build 一遍才算容器化；没有 docker 只能写一份没验过的 Dockerfile"},
  };
  return rows;
}

// Exact, case-sensitive scan from the top. The pointer refers to the static table, so callers may
// keep it but do not own it. Null means the id has no row.
const ReqRow* FindReq(std::string_view id) {
  for (const auto& r : ReqRows()) {
    if (id == r.id) return &r;
  }
  return nullptr;
}

}  // namespace

// Returns a copy that the caller may change. nullopt stands for an unknown id, while a known skill
// without web use gives a value whose Tools is empty, so the two cases can be told apart.
std::optional<SkillRequirement> RequirementFor(std::string_view skill_id) {
  const ReqRow* r = FindReq(skill_id);
  if (r == nullptr) return std::nullopt;
  SkillRequirement out;
  out.Perms = r->perms;
  // The flag brings both tools at once; no row can ask for just one of them.
  if (r->web_tools) out.Tools = {"WebSearch", "WebFetch"};
  out.Why = r->why;
  out.WebOptional = r->web_optional;
  return out;
}

// Covers the permission table only and follows its row order, without sorting.
std::vector<std::string> RequirementSkillIDs() {
  std::vector<std::string> out;
  for (const auto& r : ReqRows()) out.push_back(r.id);
  return out;
}

// Does no merging. For document_summary it returns pdftotext as required, then pandoc as optional.
// An empty list can mean an unknown id as well as a skill that needs no program.
std::vector<SkillEnvNeed> EnvNeedsForSkill(std::string_view skill_id) {
  std::vector<SkillEnvNeed> out;
  for (const auto& r : EnvRows()) {
    if (skill_id == r.skill) out.push_back({r.tool, r.category, r.required, "", r.why});
  }
  return out;
}

// Takes the union over all ids. testing and web_research together need read, exec and web, each
// returned once. An optional web need is included like any other: investment_report alone also
// yields "web", and WebModeForSkills is what tells the two strengths apart.
std::vector<std::string> RequiredPermsForSkills(const std::vector<std::string>& ids) {
  std::set<std::string> need;
  for (const auto& id : ids) {
    if (const ReqRow* r = FindReq(id)) need.insert(r->perms.begin(), r->perms.end());
  }
  std::vector<std::string> out;
  // Walking the vocabulary instead of the set gives its order rather than the alphabetical one. It
  // also means that a permission in the table which the vocabulary lacks is left out of the
  // result.
  for (const auto& tier : vocab::AllPermKeys()) {
    if (need.count(tier.str()) != 0) out.push_back(tier.str());
  }
  return out;
}

// The set removes duplicates and sorts, so web_research yields WebFetch before WebSearch, the
// reverse of the order in RequirementFor.
std::vector<std::string> RequiredToolsForSkills(const std::vector<std::string>& ids) {
  std::set<std::string> tools;
  for (const auto& id : ids) {
    if (auto r = RequirementFor(id)) tools.insert(r->Tools.begin(), r->Tools.end());
  }
  return {tools.begin(), tools.end()};
}

// The strongest need wins, whatever the order of the ids. investment_report with testing gives
// "optional"; adding web_research makes it "required". Without a skill that has the web
// permission, or with an empty list, the answer is "none".
std::string WebModeForSkills(const std::vector<std::string>& ids) {
  bool optional = false;
  for (const auto& id : ids) {
    const ReqRow* r = FindReq(id);
    if (r == nullptr) continue;
    // A skill without the web permission has no say, so its web_optional value, false in those
    // rows, must not be taken for a firm requirement.
    if (std::find(r->perms.begin(), r->perms.end(), "web") == r->perms.end()) continue;
    // Nothing outranks "required", so the remaining ids need no look. An optional need has to wait
    // for the end of the loop, as a later skill may be stricter.
    if (!r->web_optional) return "required";
    optional = true;
  }
  return optional ? "optional" : "none";
}

// Merges by tool name. document_summary wants pandoc as optional and document_compare as required:
// the result has one pandoc entry, required, with both reasons in the order of the ids.
std::vector<SkillEnvNeed> EnvNeedsForSkills(const std::vector<std::string>& ids) {
  // The reasons are collected apart from the need and joined at the end, so the separator lands
  // only between them. Until then need.Why still holds the first skill's bare reason.
  struct Acc {
    SkillEnvNeed need;
    std::vector<std::string> why;
  };
  std::map<std::string, Acc> acc;
  for (const auto& id : ids) {
    for (const auto& n : EnvNeedsForSkill(id)) {
      // The id goes in front so that the joined text still shows which skill gave which reason.
      std::string line = id + "：" + n.Why;
      auto it = acc.find(n.Tool);
      if (it == acc.end()) {
        // The first need for a tool is taken over whole, including its category, which later needs
        // do not change.
        acc.emplace(n.Tool, Acc{n, {line}});
        continue;
      }
      Acc& a = it->second;
      // Moves in one direction only: an optional need met later cannot relax a required one.
      if (n.Required) a.need.Required = true;
      // An empty minimum means no lower bound, so it never replaces a real one. Between two real
      // ones the greater is kept, since it satisfies both skills.
      if (!n.MinVersion.empty() &&
          (a.need.MinVersion.empty() || provision::VersionCompare(n.MinVersion, a.need.MinVersion) >= 0)) {
        a.need.MinVersion = n.MinVersion;
      }
      a.why.push_back(line);
    }
  }
  std::vector<SkillEnvNeed> out;
  // The map is ordered, so the result is sorted by tool name and does not depend on the order of
  // the ids. Why is set before the need is moved out, and acc is not used again.
  for (auto& [tool, a] : acc) {
    a.need.Why = Join(a.why, "；");
    out.push_back(std::move(a.need));
  }
  return out;
}

}  // namespace workforce
