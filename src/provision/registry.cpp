/*
 * Holds the built-in tables of tools, categories and npm-installed runtimes, and answers lookups
 * on them. The first call that reaches T() builds one Tables value: the two row groups fill the
 * registry, categories and filings follow, and runtime rows come last because they are checked
 * against the finished registry. A row that fails a check ends the process during that build.
 * Later calls read the same constant data; EnvRegistry, EnvCategories and ToolCategories return
 * references to it, while LookupEnvEntry and AllEnvCategoryMeta return copies.
 */
#include "provision/registry.h"

#include <cstdio>
#include <cstdlib>

#include "base/json_record.h"
#include "base/quote.h"
#include "provision/android_sdk.h"
#include "provision/machine.h"
#include "provision/runtime_installs.h"
#include "provision/toolchain_roots.h"
#include "vocab/text_util.h"

namespace provision {
namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

std::string Quote(const std::string& s) { return base::Quote(s); }

// Five strings follow the binaries, so two swapped arguments still compile: the order is flag,
// formula, level, scope, pattern. BootstrapCommand, the probe configs and the two callbacks stay
// unset, and a caller that needs them fills them in before the push_back.
EnvEntry Row(std::string name, std::vector<std::string> bins, std::string flag, std::string formula,
             std::string level, std::string scope, std::string pattern) {
  EnvEntry e;
  e.Name = std::move(name);
  e.ProbeBinaries = std::move(bins);
  e.VersionFlag = std::move(flag);
  e.BrewFormula = std::move(formula);
  e.Level = std::move(level);
  e.DefaultScope = std::move(scope);
  e.VersionPattern = std::move(pattern);
  return e;
}

// Describes a Python library rather than a program, so ProbeBinaries and the version fields stay
// empty. One string serves as both import name and pip name; a library whose two names differ, as
// yaml and PyYAML do, can't use this helper.
EnvEntry ModuleRow(std::string name, const std::string& module) {
  EnvEntry e;
  e.Name = std::move(name);
  e.Level = kLevelUserspace;
  e.DefaultScope = kScopeManagedRuntime;
  e.ModuleProbe = ModuleProbeConfig{module, module};
  return e;
}

std::vector<EnvEntry> FirstGroup() {
  const std::string us = kLevelUserspace, sys = kLevelSystem;
  std::vector<EnvEntry> g;
  g.push_back(Row("git", {"git"}, "--version", "git", us, "", R"(git version (\d+\.\d+\.\d+))"));
  // The version is the first group; the optional patch part is a nested second group. "go version
  // go1.22.1" gives 1.22.1, and "go version go1.22" gives 1.22.
  g.push_back(Row("go", {"go"}, "version", "go", us, kScopeManagedRuntime, R"(go version go(\d+\.\d+(\.\d+)?))"));
  // The capture starts after the quote and stops at the first character that is neither digit nor
  // dot: version "17.0.2" gives 17.0.2, and version "1.8.0_292" gives 1.8.0.
  g.push_back(Row("java", {"java"}, "-version", "openjdk", us, kScopeHost, R"(version "(\d+[\.\d]*))"));
  EnvEntry android = Row("android_sdk", {"adb"}, "--version", "", us, kScopeHost,
                         R"(Android Debug Bridge version (\d+\.\d+\.\d+))");
  android.BootstrapCommand = "brew install --cask android-commandlinetools";
  // Finding adb doesn't by itself prove a usable SDK, so this row adds an acceptance check. The
  // lookup callback offers further places for an adb that the search path lacks.
  android.CheckExtra = AndroidSDKCheck;
  android.ExtraLookupPaths = AndroidPlatformToolsPaths;
  g.push_back(std::move(android));
  EnvEntry xcode = Row("xcode", {"xcodebuild"}, "-version", "", sys, kScopeHost, R"(Xcode (\d+[\.\d]*))");
  xcode.BootstrapCommand = "xcode-select --install";
  g.push_back(std::move(xcode));
  EnvEntry mysql = Row("mysql", {"mysql"}, "--version", "mysql", us, kScopeContainer, R"(mysql.*Ver (\d+\.\d+\.\d+))");
  // The trailing true asks for the container's health status as well: a database container can be
  // running before its server is ready to answer.
  mysql.DockerProbe = DockerProbeConfig{"mysql", "mysql --version", R"(mysql.*Ver (\d+\.\d+\.\d+))", true};
  g.push_back(std::move(mysql));
  g.push_back(Row("gradle", {"gradle"}, "--version", "gradle", us, kScopeHost, R"(Gradle (\d+\.\d+(\.\d+)?))"));
  g.push_back(Row("docker", {"docker"}, "--version", "", sys, kScopeHost, R"(Docker version (\d+\.\d+\.\d+))"));
  g.push_back(Row("node", {"node"}, "--version", "node", us, kScopeManagedRuntime, R"(v(\d+\.\d+\.\d+))"));
  g.push_back(Row("python", {"python3", "python"}, "--version", "python", us, kScopeManagedRuntime,
                  R"(Python (\d+\.\d+\.\d+))"));
  return g;
}

std::vector<EnvEntry> SecondGroup() {
  const std::string us = kLevelUserspace, none = kLevelNone;
  // For tools whose output opens with the bare number. The anchor ties the match to the start of
  // the text: "10.2.4" gives 10.2.4, while "v10.2.4" gives nothing.
  const std::string leading = R"(^(\d+\.\d+\.\d+))";
  std::vector<EnvEntry> g;
  EnvEntry npm = Row("npm", {"npm"}, "--version", "", none, kScopeManagedRuntime, leading);
  // npm normally comes with node and has neither formula nor command in this row, so it is looked
  // for in node's managed bin folders. The folders are asked for at each call, not fixed when the
  // table is built.
  npm.ExtraLookupPaths = [](const std::string& program) {
    std::vector<std::string> out;
    for (const auto& f : ManagedToolchainBinCandidates("node")) out.push_back(JoinForOS(M().Os(), {f, program}));
    return out;
  };
  g.push_back(std::move(npm));
  g.push_back(Row("pnpm", {"pnpm"}, "--version", "pnpm", us, kScopeManagedRuntime, leading));
  g.push_back(Row("maven", {"mvn"}, "--version", "maven", us, kScopeHost, R"(Apache Maven (\d+\.\d+\.\d+))"));
  EnvEntry psql = Row("psql", {"psql"}, "--version", "libpq", us, kScopeContainer, R"(psql \(PostgreSQL\) (\d+\.\d+))");
  psql.DockerProbe = DockerProbeConfig{"postgres", "psql --version", R"(psql \(PostgreSQL\) (\d+\.\d+))", false};
  g.push_back(std::move(psql));
  g.push_back(Row("nginx", {"nginx"}, "-v", "nginx", us, kScopeHost, R"(nginx/(\d+\.\d+\.\d+))"));
  g.push_back(Row("pdftotext", {"pdftotext"}, "-v", "poppler", us, kScopeHost,
                  R"(pdftotext version (\d+\.\d+(\.\d+)?))"));
  g.push_back(Row("pandoc", {"pandoc"}, "--version", "pandoc", us, kScopeHost, R"(pandoc (\d+\.\d+(\.\d+)?))"));
  // The pattern requires the word ImageMagick, so output from an unrelated program called convert,
  // such as the Windows disk tool, yields no version.
  g.push_back(Row("imagemagick", {"magick", "convert"}, "--version", "imagemagick", us, kScopeHost,
                  R"(ImageMagick (\d+\.\d+\.\d+))"));
  g.push_back(Row("curl", {"curl"}, "--version", "curl", us, kScopeHost, R"(curl (\d+\.\d+\.\d+))"));
  g.push_back(Row("sqlite3", {"sqlite3"}, "--version", "sqlite", us, kScopeHost, leading));
  g.push_back(ModuleRow("py_pandas", "pandas"));
  g.push_back(ModuleRow("py_openpyxl", "openpyxl"));
  g.push_back(ModuleRow("py_matplotlib", "matplotlib"));
  g.push_back(Row("cocoapods", {"pod"}, "--version", "cocoapods", us, kScopeHost, leading));
  g.push_back(Row("ssh", {"ssh"}, "-V", "", none, kScopeHost, R"(OpenSSH_(\d+\.\d+))"));
  g.push_back(Row("kubectl", {"kubectl"}, "version --client", "kubernetes-cli", us, kScopeHost,
                  R"(Client Version: v?(\d+\.\d+\.\d+))"));
  g.push_back(Row("aws", {"aws"}, "--version", "awscli", us, kScopeHost, R"(aws-cli/(\d+\.\d+\.\d+))"));
  return g;
}

struct Tables {
  std::map<std::string, EnvEntry> registry;
  std::map<std::string, EnvEntry> runtimeRows;
  std::map<std::string, EnvCategoryMeta> categories;
  std::map<std::string, std::vector<std::string>> toolCategories;
};

const Tables& T() {
  // Initialised once, even when several threads arrive together. Code run inside this lambda must
  // not call T() or an accessor built on it, such as LookupEnvEntry: re-entering the
  // initialisation is undefined behaviour.
  static const Tables t = [] {
    Tables t;
    for (auto& e : FirstGroup()) t.registry.emplace(e.Name, std::move(e));
    for (auto& e : SecondGroup()) {
      // Checked before emplace, which would keep the first row and drop the second without a word.
      if (t.registry.count(e.Name)) Die("EnvRegistry 里 " + Quote(e.Name) + " 出现了两次（env 与 envclass 各一条）");
      t.registry.emplace(e.Name, std::move(e));
    }
    // The reason comes last here but third in EnvCategoryMeta, so the braces reorder the
    // arguments. The key is copied because it serves as both map key and Category.
    auto cat = [&](std::string key, std::string label, std::string auto_, bool cred, bool reg, std::string why) {
      t.categories.emplace(key, EnvCategoryMeta{key, std::move(label), std::move(why), std::move(auto_), cred, reg});
    };
    cat("A_BASE", "Base（Python / Go）", "base", false, false,
        "MarrowBay 自身要跑起来的最小基础环境。与具体 Employee 无关 —— 任何一台接进来的机器都要有这两样，缺了连探测脚本都跑不了。");
    cat("B_DEVELOPMENT", "开发", "on_demand", false, false,
        "读写代码、构建、跑测试、连数据库、起服务。由 AI Developer 这一类角色触发。");
    cat("C_OFFICE_DOCUMENT", "办公 / 文档", "on_demand", false, false,
        "把 PDF / DOCX / PPTX / XLSX / Markdown / SVG 读成文本，或把文本渲染回去。Researcher / Lawyer / Finance / "
        "Investment 这几类的原料全在这儿。");
    cat("D_RESEARCH_WEB", "研究 / 网络", "on_demand", false, false,
        "够得着外网：取网页、调 API、下载、解析。**只回答够不够得着** —— 允不允许出网是 Permission Contract 的 web 档，两件事。");
    cat("E_DATA_ANALYTICS", "数据 / 分析", "on_demand", false, false,
        "表格与数据集：pandas / openpyxl / 绘图 / SQL 客户端 / CSV·JSON。");
    cat("F_MOBILE", "移动端", "on_demand", false, true,
        "Android（JDK / Gradle / SDK / adb / APK 构建签名）与 iOS（Xcode / xcodebuild / 模拟器 / 签名公证）。体量最大的一类。");
    cat("G_INFRA_DEVOPS", "基础设施 / 运维", "on_demand", true, false,
        "ssh / docker / kubectl / cloud CLI / nginx / 部署工具。");
    cat("H_DOMAIN", "领域数据", "never", true, false,
        "财务文件 / 金融行情接口 / CRM / 合规资料 / 业务 API / 内部知识库。**不属于 Base，且本仓一个都没有接** —— 它由 "
        "DomainDataSource 如实声明缺口，不登记任何工具链（登记一条装不上的「CRM」只会多一行红）。");
    // Assigns rather than appends: filing a tool in a second call would replace its first list. A
    // tool with two categories is therefore named once with both, the main one first.
    auto tools = [&](std::vector<std::string> cats, std::vector<std::string> names) {
      for (auto& n : names) t.toolCategories[n] = cats;
    };
    tools({"A_BASE"}, {"go"});
    tools({"A_BASE", "E_DATA_ANALYTICS"}, {"python"});
    tools({"B_DEVELOPMENT"}, {"git", "node", "npm", "pnpm"});
    tools({"B_DEVELOPMENT", "F_MOBILE"}, {"maven", "java", "gradle"});
    tools({"B_DEVELOPMENT", "E_DATA_ANALYTICS"}, {"mysql", "psql"});
    tools({"B_DEVELOPMENT", "G_INFRA_DEVOPS"}, {"nginx", "docker"});
    tools({"C_OFFICE_DOCUMENT"}, {"pdftotext", "pandoc", "imagemagick"});
    tools({"D_RESEARCH_WEB"}, {"curl"});
    tools({"E_DATA_ANALYTICS"}, {"sqlite3", "py_pandas", "py_matplotlib"});
    tools({"E_DATA_ANALYTICS", "C_OFFICE_DOCUMENT"}, {"py_openpyxl"});
    tools({"F_MOBILE"}, {"android_sdk", "xcode", "cocoapods"});
    tools({"G_INFRA_DEVOPS"}, {"ssh", "kubectl", "aws"});

    for (const auto& r : AllRuntimeInstalls()) {
      // Keys of the Runtime table are its kinds; the lookup lower-cases, so
      // a row is checked against the key it was stored under.
      auto again = RuntimeInstallFor(r.Kind);
      if (!again || again->Kind != r.Kind) {
        Die("runtimeInstalls 里 " + Quote(r.Kind) + " 的 Kind 写成了 " + Quote(again ? again->Kind : "") +
            " —— 键与字段必须逐字相同");
      }
      // Runs before the npm test below, so kinds without a package need a reason too;
      // BootstrapRuntime returns that text when it has nothing to install.
      if (vocab::text::TrimSpace(r.Why).empty()) Die("runtimeInstalls 里 " + Quote(r.Kind) + " 没写出处");
      if (r.NPMPackage.empty()) continue;
      // LookupEnvEntry searches the registry first, so a shared name would hide the runtime's row.
      if (t.registry.count(r.Kind)) Die("Runtime " + Quote(r.Kind) + " 与 EnvRegistry 里的工具链撞名了");
      EnvEntry e;
      e.Name = r.Kind;
      e.ProbeBinaries = r.Bins;
      e.VersionFlag = r.VersionFlag;
      e.VersionPattern = r.VersionPattern;
      e.Level = kLevelUserspace;
      e.DefaultScope = kScopeHost;
      t.runtimeRows.emplace(r.Kind, std::move(e));
    }
    return t;
  }();
  return t;
}

}  // namespace

const std::map<std::string, EnvEntry>& EnvRegistry() { return T().registry; }

// A runtime kind without an npm package is in neither table and gives nullopt. The caller gets its
// own copy of the row, callbacks included.
std::optional<EnvEntry> LookupEnvEntry(std::string_view name) {
  const std::string n(name);
  if (auto it = T().registry.find(n); it != T().registry.end()) return it->second;
  if (auto it = T().runtimeRows.find(n); it != T().runtimeRows.end()) return it->second;
  return std::nullopt;
}

bool IsRuntimeEnvEntry(std::string_view name) { return T().runtimeRows.count(std::string(name)) > 0; }

base::Json EnvCategoryMetaToJson(const EnvCategoryMeta& m) {
  base::JsonOut out;
  out.Str("category", m.Category);
  out.Str("label", m.Label);
  out.Str("why", m.Why);
  out.Str("auto_provision", m.AutoProvision);
  out.Bool("credential_controlled", m.CredentialControlled);
  out.Bool("registration_triggered", m.RegistrationTriggered);
  return out.take();
}

const std::map<std::string, EnvCategoryMeta>& EnvCategories() { return T().categories; }

std::vector<EnvCategoryMeta> AllEnvCategoryMeta() {
  std::vector<EnvCategoryMeta> out;
  for (const auto& [k, m] : T().categories) out.push_back(m);  // keys sort A_ .. H_
  return out;
}

const std::map<std::string, std::vector<std::string>>& ToolCategories() { return T().toolCategories; }

// Scans the tool-to-categories map, because no reverse index is kept. mysql is filed under
// B_DEVELOPMENT and E_DATA_ANALYTICS and so turns up for either; the break limits a tool to one
// entry per result.
std::vector<std::string> ToolsInCategory(std::string_view category) {
  std::vector<std::string> out;
  for (const auto& [tool, cats] : T().toolCategories) {
    for (const auto& c : cats) {
      if (c == category) {
        out.push_back(tool);
        break;
      }
    }
  }
  return out;  // the map iterates in byte order
}

std::vector<std::string> BaseToolchains() { return ToolsInCategory("A_BASE"); }

std::vector<std::string> VersionArgs(const EnvEntry& e) {
  std::vector<std::string> out;
  for (auto w : vocab::text::Fields(e.VersionFlag)) out.emplace_back(w);
  return out;
}

}  // namespace provision
