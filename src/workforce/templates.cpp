/*
 * Holds the hiring catalogue, the acceptance tests and the data source notes as built-in tables,
 * and serves them by template id. The tables are function-local statics, built once on first use
 * and then handed out by reference. EmployeeTemplates builds the rows and then has
 * SuggestedPermissionsFor fill in the tiers, which reads the skill requirements and, through
 * AcceptanceTestsFor, the tests of the same template. That chain runs while the catalogue is still
 * being built, so nothing in it may call EmployeeTemplates or FindTemplate: entering a static's
 * initialisation again from within itself is undefined. Template ids and test ids are the strings
 * that tie the tables together.
 */
#include "workforce/templates.h"

#include <algorithm>

#include "base/json_record.h"
#include "vocab/perm.h"
#include "workforce/skill_needs.h"

namespace workforce {

// Drops the labels and keeps catalogue order, repeats included. SuggestedPermissionsFor passes the
// result to the skill requirement lookup, so the ids have to match the ones used there.
std::vector<std::string> EmployeeTemplate::SkillIDs() const {
  std::vector<std::string> out;
  for (const auto& s : Skills) out.push_back(s.ID);
  return out;
}

base::Json ToJson(const AcceptanceTest& t) {
  base::JsonOut out;
  out.Str("id", t.ID);
  out.Str("goal", t.Goal);
  out.Str("artifact", t.Artifact);
  out.Str("verify", t.Verify);
  out.StrList("needs_perms", t.NeedsPerms);
  out.StrList("needs_env", t.NeedsEnv, true);
  out.Bool("needs_web", t.NeedsWeb);
  return out.take();
}

base::Json ToJson(const DomainDataSource& d) {
  base::JsonOut out;
  out.Str("name", d.Name);
  out.Bool("available", d.Available);
  out.Str("why", d.Why);
  out.Str("instead", d.Instead);
  return out.take();
}

namespace {

using Strings = std::vector<std::string>;
// Built where a template is made, not at every start of the program.
Strings RWX() { return {"read", "write", "exec"}; }
// For tests whose proof is a written document. A test with this shorter list does not lower the
// suggested tiers of its template, since SuggestedPermissionsFor starts from read, write and exec
// anyway.
Strings RW() { return {"read", "write"}; }

// The catalogue as written: each template's permissions are suggested
// from it when the catalogue is first read.
std::vector<EmployeeTemplate> Catalogue() {
  // Rows are filled by position in the field order of EmployeeTemplate, so moving a field in the
  // struct means moving it in each row; neighbouring strings would otherwise swap without a
  // compile error. The empty braces between the needs and the workflow are DefaultPermissions,
  // left blank here and filled by EmployeeTemplates. A row's id is also its key in the test and
  // data source tables below. Rows with the legacy flag set name their successor in the last
  // field: finance leads to investment_analyst, sre to security, fullstack to developer.
  return {
      {"developer", "AI Full-Stack Engineer", "全栈工程师",
       "前后端一起做：读代码、改代码、装依赖、跑 build/test、起本地服务、curl 打接口验证、写 Dockerfile 并 "
       "build。每一次改动都出 Diff，改什么由你点头；需要授权时 MarrowBay "
       "会自动挂卡，不要在文本里请求批准。本版边界：起容器、装系统包归 AI 运维安全工程师那一席；要 root "
       "的事得先给这台机器配 NOPASSWD sudoers。",
       {{"code_analysis", "代码分析"}, {"debugging", "Bug 修复"}, {"testing", "测试"}, {"dependency_install", "装依赖"},
        {"build_test", "构建与测试"}, {"service_bringup", "起本地服务"}, {"api_verification", "API 验证"},
        {"containerize", "容器化"}, {"deployment", "部署"}},
       {"工作目录", "Runtime（claude / codex / agy）", "对外网络（装依赖 / API 验证 / 部署推送）",
        "语言工具链（node / python / go，用到哪个探哪个）"},
       {},
       {"读懂现状", "改动", "跑 build/test", "起服务验接口", "出 Diff 交你验收"},
       "mint",
       {"claude-code", "codex"},
       false,
       ""},
      {"researcher", "AI Deep Researcher", "深度研究员",
       "读论文与长文档，整理成你能用的结论。只往工作区里**新写**报告，不改你的原始资料。",
       {{"pdf_analysis", "论文分析"}, {"document_summary", "文档总结"}, {"web_research", "联网检索"},
        {"knowledge_management", "知识管理"}, {"report_generation", "报告生成"}},
       {"工作目录（放资料的那个）", "Runtime", "对外网络（检索资料）"},
       {},
       {"收集资料", "逐篇读", "交叉比对", "出报告"},
       "cyan",
       {"claude-code"},
       false,
       ""},
      {"security", "AI DevOps & Security Engineer", "运维安全工程师",
       "管你授权的那台机器：看进程与端口、起停服务、装包、跑 docker、改 nginx 并 "
       "reload、备份与回滚；同时盯着接口与依赖的变化，发现异常就把证据摆给你看。系统级操作直接动手做；需要授权时 "
       "MarrowBay 会自动挂卡，你只管照常干、等结果，不要在文本里请求批准。不删数据（danger 不默认）。本版边界：sudo "
       "要这台机器先配好 NOPASSWD sudoers，没配就只能管用户态服务（launchd / brew services）与 brew "
       "装的包；apt/dnf、systemd 系统服务、写 /etc、iptables/pfctl 这些要 root 的事做不了。",
       {{"api_monitoring", "API 监控"}, {"risk_detection", "安全检测"}, {"risk_analysis", "风险分析"},
        {"anomaly_alerting", "异常报告"}, {"service_management", "服务管理"}, {"package_management", "包管理"},
        {"process_port_inspection", "进程与端口"}, {"network_diagnostics", "网络诊断"}, {"log_analysis", "日志分析"},
        {"backup_restore", "备份与恢复"}, {"deployment_rollback", "部署与回滚"}, {"container_ops", "容器运维"},
        {"webserver_config", "Nginx 配置"}, {"database_ops", "数据库运维"}},
       {"工作目录", "Runtime", "对外网络（探测目标 / 探活 / 拉镜像）", "docker / nginx / 数据库客户端（用到哪个探哪个）"},
       {},
       {"看现状", "建立基线", "持续比对", "发现异常就出证据", "直接调工具改并留下回滚点"},
       "amber",
       {"claude-code", "codex"},
       false,
       ""},
      {"finance", "AI Investment Analyst", "投资分析师", "把账目与流水读成人话：成本在哪、现金流怎么走、哪一笔不对劲。",
       {{"financial_analysis", "数据分析"}, {"cost_analysis", "成本分析"}, {"cashflow_analysis", "现金流分析"},
        {"anomaly_detection", "异常发现"}},
       {"工作目录（放表格的那个）", "Runtime"},
       {},
       {"读数据", "对口径", "算指标", "出结论"},
       "violet",
       {"claude-code"},
       true,
       "investment_analyst"},
      {"assistant", "AI Assistant", "助理", "杂活都归他：整理文件、写材料、总结会议、排下一步。",
       {{"file_organization", "文件整理"}, {"report_generation", "报告生成"}, {"meeting_summary", "会议总结"},
        {"work_planning", "工作规划"}},
       {"工作目录", "Runtime"},
       {},
       {"接活", "干", "汇报"},
       "ink",
       {"claude-code", "codex"},
       false,
       ""},
      {"lawyer", "AI Lawyer", "法律顾问",
       "读工作区里的合同与协议，逐条指出对你不利的条款和缺失的约定，出一份带原文出处的风险摘要。看的只有这个工作区里的文件"
       "——它不联网查法条、不接判例库，也不构成法律意见。只往工作区里**新写**风险摘要，不改你的合同原件。",
       {{"contract_review", "合同审阅"}, {"clause_risk", "条款风险"}, {"document_compare", "文档比较"},
        {"risk_summary", "风险摘要"}},
       {"工作目录（放合同的那个）", "Runtime"},
       {},
       {"读合同原文", "逐条比对", "标出风险", "出摘要"},
       "violet",
       {"claude-code"},
       false,
       ""},
      {"sales", "AI Sales", "销售顾问",
       "把工作区里的线索名单、客户资料和过往往来读成下一步：这家客户是谁、上次聊到哪、这封跟进该怎么写。它不接 "
       "CRM、不发邮件、不查企业数据库——材料你放进来，它才读得到。",
       {{"lead_research", "线索研究"}, {"customer_research", "客户研究"}, {"followup_draft", "跟进草稿"},
        {"sales_material", "销售资料整理"}},
       {"工作目录（放客户资料的那个）", "Runtime", "对外网络（检索线索与客户）"},
       {},
       {"读线索", "查客户背景", "写跟进草稿", "整理资料"},
       "amber",
       {"claude-code", "codex"},
       false,
       ""},
      {"customer_service", "AI Customer Service", "客服专员",
       "读你导出到工作区里的工单：分门别类、找出重复问的那几件、把回复先写成草稿。它不连工单系统、不代你回复客户——"
       "草稿写在工作区里，发不发由你。",
       {{"ticket_analysis", "工单分析"}, {"reply_draft", "回复草稿"}, {"ticket_triage", "分类"},
        {"faq_knowledge", "FAQ / 知识库"}},
       {"工作目录（放工单导出的那个）", "Runtime"},
       {},
       {"读工单", "分类归并", "写回复草稿", "补进知识库"},
       "cyan",
       {"claude-code", "codex"},
       false,
       ""},
      {"investment_analyst", "AI Investment Analyst", "投资分析师",
       "读你放进工作区的财报、招股书、持仓记录和账目表格，做公司研究、算成本结构与现金流、记持仓笔记、出一份研究报告。"
       "它没有实时行情、不连交易所也不连券商——屏幕上不会出现任何它没在你文件里读到的数字，也不构成投资建议。",
       {{"filing_analysis", "财报分析"}, {"company_research", "公司研究"}, {"portfolio_notes", "持仓笔记"},
        {"investment_report", "投资研究报告"}, {"financial_analysis", "数据分析"}, {"cost_analysis", "成本分析"},
        {"cashflow_analysis", "现金流分析"}, {"anomaly_detection", "异常发现"}},
       {"工作目录（放财报、持仓记录与账目表格的那个）", "Runtime", "对外网络（查公开资料）"},
       {},
       {"读财报原文与账目", "对口径", "做公司研究", "记持仓笔记", "出研究报告"},
       "mint",
       {"claude-code"},
       false,
       ""},
      {"sre", "AI DevOps & Security Engineer", "运维安全工程师",
       "管你授权的那台机器：看进程与端口、起停服务、装包、跑 docker、改 nginx 并 "
       "reload、备份与回滚。系统级操作直接动手做；需要授权时 MarrowBay "
       "会自动挂卡，你只管照常干、等结果，不要在文本里请求批准。不删数据（danger 不默认）。本版边界：它没有 "
       "sudo——防火墙、证书写系统目录、监听 1024 以下端口、用户与系统路径权限这些需要 root 的事本版不做。",
       {{"service_management", "服务管理"}, {"package_management", "包管理"}, {"process_port_inspection", "进程与端口"},
        {"network_diagnostics", "网络诊断"}, {"log_analysis", "日志分析"}, {"backup_restore", "备份与恢复"},
        {"deployment_rollback", "部署与回滚"}, {"container_ops", "容器运维"}, {"webserver_config", "Nginx 配置"},
        {"database_ops", "数据库运维"}},
       {"工作目录", "Runtime", "对外网络（探活 / 拉镜像）", "docker / nginx / 数据库客户端（用到哪个探哪个）"},
       {},
       {"看现状", "定方案", "直接调工具改", "验证", "留下回滚点"},
       "amber",
       {"claude-code", "codex"},
       true,
       "security"},
      {"fullstack", "AI Full-Stack Engineer", "全栈工程师",
       "前后端一起做：装依赖、改代码、跑 build/test、起本地服务、curl 打接口验证、写 Dockerfile 并 build。每一次改动出 "
       "Diff；起服务、推远端直接动手做，需要授权时 MarrowBay 会自动挂卡，不要在文本里请求批准。本版边界：起容器、"
       "装系统包归 SRE 的 sysops 档；需要 root 的事本版不做。",
       {{"code_analysis", "代码分析"}, {"debugging", "Bug 修复"}, {"dependency_install", "装依赖"},
        {"build_test", "构建与测试"}, {"service_bringup", "起本地服务"}, {"api_verification", "API 验证"},
        {"containerize", "容器化"}, {"deployment", "部署"}},
       {"工作目录", "Runtime（claude / codex）", "对外网络（装依赖 / API 验证）", "语言工具链（node / python / go，用到哪个探哪个）"},
       {},
       {"读懂现状", "改", "跑 build/test", "起服务验接口", "出 Diff 交你验收"},
       "mint",
       {"claude-code", "codex"},
       true,
       "developer"},
  };
}

// The tests by their own id, so that one test can be shared by several templates and is written
// once. The transparent comparator lets a lookup use a string_view or a literal without building a
// string first.
const std::map<std::string, AcceptanceTest, std::less<>>& Tests() {
  static const std::map<std::string, AcceptanceTest, std::less<>> tests = [] {
    // Filled by position: id, goal, artifact, the text on how to verify, tiers, tools, web. The
    // tool list does more than inform: when it is not empty, SuggestedPermissionsFor turns exec on
    // for the template.
    std::vector<AcceptanceTest> v = {
        {"dev.fix_failing_test", "把工作区里一条红着的测试改绿", "diff",
         "① 测试命令的退出码从非零变成零；② git diff 非空且改的是被测代码不是测试本身。「它说修好了」不算 —— "
         "要重跑一遍那条命令",
         RWX(), {"git"}, false},
        {"fs.build_and_verify", "把工作区里那个服务 build 起来、跑一遍测试、起在本地端口并打一个接口验证", "diff",
         "① build 与测试命令退出码为零；② 服务起在工作区内的进程上，curl 本地端口拿到预期响应；③ git diff "
         "非空且改的是被测代码。「它说起来了」不算 —— 要重跑那条 curl",
         RWX(), {"git", "curl"}, false},
        {"res.pdf_to_report", "读工作区里的那份 PDF，出一份带出处的要点报告", "report",
         "① 报告文件真的落盘；② 报告里每一条结论都能在 PDF 原文里找到对应页码。缺 pdftotext "
         "的机器上这条**跑不了**，不是「跑出一份空报告」",
         RWX(), {"pdftotext"}, false},
        {"sec.diff_findings", "对工作区里最近一次改动给出可复现的风险结论", "security_findings",
         "① 每条 finding 带 evidence（文件+行号）、severity、remediation；② 按 evidence 能在仓库里定位到那一行。没有 "
         "evidence 的 finding 不算数",
         RWX(), {"git"}, false},
        {"sre.inspect_and_report", "看这台机器上正在监听的端口与对应进程，出一份带回滚点的现状报告", "ops_report",
         "① 报告落盘；② 报告里每个端口 / 进程都能用 lsof 或 ss 当场复核；③ "
         "报告末尾有「回滚点」一节（当前服务状态快照）。「它说看过了」不算 —— 要重跑一遍那条命令",
         RWX(), {}, false},
        {"fin.model_from_sheet", "从工作区里那份 XLSX 账目算出成本结构并出一份可核对的分析", "financial_model",
         "① 产物落盘；② 每个数字带 period / currency / source / as_of；③ 抽查两个数字能在原表里对上。缺 "
         "pandas+openpyxl 的机器上这条跑不了",
         RWX(), {"py_pandas", "py_openpyxl"}, false},
        {"asst.action_brief", "把工作区里那几份散记录收敛成一份行动简报", "action_brief",
         "① 产物落盘；② Fact / Decision / Action / Open Question 四类分开标注，不许混成一段话", RW(), {}, false},
        {"law.clause_risk", "读那份合同，逐条指出对我方不利的条款并出风险摘要", "legal_review",
         "① 摘要落盘；② 每条风险都回指到合同原文的条款号；③ **必须有人过目**才算交付（这一类交付的出错代价不由系统承担）",
         RWX(), {"pdftotext", "pandoc"}, false},
        {"sales.followup", "读那份客户资料，写一封可直接发出的跟进", "outreach_plan",
         "① 草稿落盘；② 里面出现的客户名 / 价格 / 产品能力，逐个能在工作区文件里找到出处 —— "
         "编一个客户名是这条验收的**直接失败**",
         RW(), {}, false},
        {"cs.triage_and_draft", "读那批工单导出，分类并对其中一条写出回复草稿", "resolution_note",
         "① 分类结果与草稿都落盘；② 草稿里给的解决步骤在知识库/工单历史里有依据；③ "
         "「给了建议」不等于「已解决」——要标明它是草稿",
         RW(), {}, false},
        {"inv.memo_from_filing", "读那份财报，出一份可进 IC 的备忘", "ic_memo",
         "① 备忘落盘；② FACT / MARKET_DATA / GUIDANCE / ASSUMPTION / INFERENCE / SCENARIO 逐段标注且不混；③ "
         "每个数字带 as_of。屏幕上不许出现任何它没在文件里读到的数字",
         RWX(), {"pdftotext"}, false},
    };
    std::map<std::string, AcceptanceTest, std::less<>> m;
    // The pair builds its key before its value, so the id is copied before the record is moved
    // from. emplace keeps the first entry for a key, so a second test with the same id would be
    // dropped without notice; ids must be unique.
    for (auto& t : v) m.emplace(t.ID, std::move(t));
    return m;
  }();
  return tests;
}

// Expands the test ids of each template into full records, so AcceptanceTestsFor can hand out a
// finished list by reference. The records are copies: sre.inspect_and_report exists once under
// security and once under sre.
const std::map<std::string, std::vector<AcceptanceTest>, std::less<>>& TestsByTemplate() {
  static const std::map<std::string, std::vector<AcceptanceTest>, std::less<>> m = [] {
    // The order inside a row is the order callers see. investment_analyst, for example, lists the
    // memo test first and the spreadsheet test second.
    const std::vector<std::pair<const char*, Strings>> rows = {
        {"developer", {"dev.fix_failing_test", "fs.build_and_verify"}},
        {"researcher", {"res.pdf_to_report"}},
        {"security", {"sec.diff_findings", "sre.inspect_and_report"}},
        {"finance", {"fin.model_from_sheet"}},
        {"assistant", {"asst.action_brief"}},
        {"lawyer", {"law.clause_risk"}},
        {"sales", {"sales.followup"}},
        {"customer_service", {"cs.triage_and_draft"}},
        {"investment_analyst", {"inv.memo_from_filing", "fin.model_from_sheet"}},
        {"sre", {"sre.inspect_and_report"}},
        {"fullstack", {"fs.build_and_verify"}},
    };
    std::map<std::string, std::vector<AcceptanceTest>, std::less<>> out;
    for (const auto& [id, tests] : rows) {
      // The lookup result is used directly, so each id in the rows above must be a key of Tests().
      // Add a new test there before naming it here, and rename it in both places.
      for (const auto& t : tests) out[id].push_back(Tests().find(t)->second);
    }
    return out;
  }();
  return m;
}

// What an employee of a template cannot reach. Each entry here is marked unavailable and pairs the
// reason with what the user can do instead, usually exporting the material into the workspace. A
// template with no such gap recorded has no row, and DomainSourcesFor then returns an empty list.
const std::map<std::string, std::vector<DomainDataSource>, std::less<>>& SourcesByTemplate() {
  static const std::map<std::string, std::vector<DomainDataSource>, std::less<>> m = {
      {"lawyer",
       {{"法条 / 判例库", false, "本仓没有接任何法规数据库，也没有付费判例源",
         "把相关法规文本放进这个工作区，他读得到；结论仍不构成法律意见"}}},
      {"sales",
       {{"CRM", false, "没有接任何 CRM；也不发邮件", "把线索名单与往来记录导出到工作区"},
        {"企业数据库", false, "没有接工商 / 企业信息数据源", "开 web 档后他能查公开网页，但那不是结构化企业库"}}},
      {"customer_service",
       {{"工单系统", false, "没有接任何工单系统，也不代发回复", "把工单导出到工作区；草稿写在工作区里，发不发由你"}}},
      {"investment_analyst",
       {{"实时行情 / 券商接口", false, "没有接交易所、没有接券商，没有任何实时价格来源",
         "把财报与持仓记录放进工作区；结论不构成投资建议"}}},
      {"finance",
       {{"会计系统 / 银行流水接口", false, "没有接任何会计软件或银行 API", "把账目与流水导出成 XLSX / CSV 放进工作区"}}},
  };
  return m;
}

}  // namespace

// Starts with all keys off, switches on the base three, then adds what skills and tests ask for.
// The later steps can raise a tier but not lower one, so their order among themselves does not
// matter. Example: for a skill that needs read and web, read is already on and web is filtered
// out, so the result shows web as false. The needed but withheld tier is not reported here; that
// has to be read from the skill requirements.
std::map<std::string, bool> SuggestedPermissionsFor(const EmployeeTemplate& t) {
  // Tiers that stay off whatever a skill or a test asks for. Each step below that adds a derived
  // tier goes through this list, and a new step has to do the same.
  static const Strings kNever = {"web", "push", "sysops", "danger"};
  auto never = [](const std::string& tier) { return std::find(kNever.begin(), kNever.end(), tier) != kNever.end(); };
  std::map<std::string, bool> m;
  // Must run first: it gives each known tier an explicit false, so a reader finds the key even
  // when the tier is off. Run later, it would wipe the tiers already granted.
  for (const auto& k : vocab::AllPermKeys()) m[k.str()] = false;
  for (const auto& k : RWX()) m[k] = true;
  for (const auto& tier : RequiredPermsForSkills(t.SkillIDs())) {
    if (!never(tier)) m[tier] = true;
  }
  // Looks the tests up by template id, so a template whose id is not in the table keeps the base
  // tiers plus those of its skills.
  for (const auto& test : AcceptanceTestsFor(t.ID)) {
    for (const auto& tier : test.NeedsPerms) {
      if (!never(tier)) m[tier] = true;
    }
    // A test that names tools on the machine has to run them, so it implies exec even if its own
    // tier list leaves that out.
    if (!test.NeedsEnv.empty() && !never("exec")) m["exec"] = true;
  }
  return m;
}

// Builds the catalogue in two steps, rows first and suggested tiers second, inside one static
// initialiser. Other threads that arrive during the first call wait for it to finish, so none of
// them sees a row with its tiers still blank.
const std::vector<EmployeeTemplate>& EmployeeTemplates() {
  static const std::vector<EmployeeTemplate> cat = [] {
    auto t = Catalogue();
    // The calculation reads the row's id and skills and not its DefaultPermissions, so the blank
    // field does no harm and the rows can be filled in any order.
    for (auto& e : t) e.DefaultPermissions = SuggestedPermissionsFor(e);
    return t;
  }();
  return cat;
}

// Scans the catalogue in order, comparing byte for byte. The pointer leads into the shared static
// list, which does not change after it is built, so it stays valid while the program runs and must
// not be deleted. An unknown id gives null.
const EmployeeTemplate* FindTemplate(std::string_view id) {
  for (const auto& t : EmployeeTemplates()) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

// Hands out a copy of the whole row, which the caller may change without touching the catalogue.
// FindTemplate avoids that copy where reading is enough.
std::optional<EmployeeTemplate> TemplateByID(std::string_view id) {
  const EmployeeTemplate* t = FindTemplate(id);
  if (t == nullptr) return std::nullopt;
  return *t;
}

const std::vector<AcceptanceTest>& AcceptanceTestsFor(std::string_view template_id) {
  // A static empty list gives an unknown id something to refer to, so the function can return a
  // reference in both cases and callers can loop without a check.
  static const std::vector<AcceptanceTest> none;
  auto it = TestsByTemplate().find(template_id);
  return it == TestsByTemplate().end() ? none : it->second;
}

// Works like AcceptanceTestsFor: a reference to the shared row, or to a static empty list. Empty
// means that no gap is recorded for the id, which is also the answer for an id that does not
// exist.
const std::vector<DomainDataSource>& DomainSourcesFor(std::string_view template_id) {
  static const std::vector<DomainDataSource> none;
  auto it = SourcesByTemplate().find(template_id);
  return it == SourcesByTemplate().end() ? none : it->second;
}

}  // namespace workforce
