/*
 * Pins the install and uninstall advice and the search for npm's folder without running npm: the
 * catalogue, the environment and the npm query are lambdas, and the one call to UninstallFor uses
 * a spec that is settled before npm is asked. Expected sentences are spelled out, so rewording one
 * in the code means changing it here too. The operating system is passed explicitly where
 * separators or the bin suffix matter, which lets the Windows cases run on other hosts.
 */
#include "runtimes/install_specs.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace runtimes {
namespace {

InstallSpec Npm(std::string pkg) {
  InstallSpec s;
  s.InstallSupported = true;
  s.InstallMethod = "npm";
  s.InstallPackage = std::move(pkg);
  return s;
}

TEST(InstallSpec, FromTheRecipeCatalogue) {
  const RuntimeInstallRecipeLookup catalogue = [](std::string_view kind) -> std::optional<RuntimeInstallRecipe> {
    if (kind == "claude") return RuntimeInstallRecipe{"@anthropic-ai/claude-code", "官方 npm 包"};
    // Known to the catalogue but without an npm package: the reason must still reach InstallWhy
    // while support stays off.
    if (kind == "agy") return RuntimeInstallRecipe{"", "只有桌面安装包"};
    return std::nullopt;
  };
  InstallSpec c = RuntimeInstallSpecFor("claude", catalogue);
  EXPECT_TRUE(c.InstallSupported);
  EXPECT_EQ(c.InstallMethod, "npm");
  EXPECT_EQ(c.InstallPackage, "@anthropic-ai/claude-code");
  EXPECT_EQ(c.InstallSource, "https://www.npmjs.com/package/@anthropic-ai/claude-code");
  EXPECT_EQ(c.InstallWhy, "官方 npm 包");

  InstallSpec a = RuntimeInstallSpecFor("agy", catalogue);
  EXPECT_FALSE(a.InstallSupported);
  EXPECT_TRUE(a.InstallMethod.empty());
  EXPECT_TRUE(a.InstallPackage.empty());
  EXPECT_EQ(a.InstallWhy, "只有桌面安装包");

  // A catalogue that lacks the kind and no lookup at all must give the same answer.
  for (const auto& lookup : {catalogue, RuntimeInstallRecipeLookup{}}) {
    InstallSpec k = RuntimeInstallSpecFor("kimi", lookup);
    EXPECT_FALSE(k.InstallSupported);
    // rfind from position 0 can match only at the start, so this is a prefix test; the text after
    // the dash is left open.
    EXPECT_EQ(k.InstallWhy.rfind("zovadu1 的 Runtime 安装目录里没有 kimi 这一家 —— ", 0), 0u) << k.InstallWhy;
  }
}

TEST(UninstallSpec, OffersNpmOnlyForTheCopyInNpmsFolder) {
  const std::string g = "/usr/local/bin";
  struct Case {
    const char* path;
    const char* npmBin;
    platform::Os os;
    bool supported;
  } cases[] = {
      {"/usr/local/bin/claude", "/usr/local/bin", platform::Os::kLinux, true},
      {"/usr/local/bin/claude", "/usr/local/bin/", platform::Os::kLinux, true},
      // Whole path elements: a sibling folder sharing the prefix is not npm's.
      {"/usr/local/bin2/claude", "/usr/local/bin", platform::Os::kLinux, false},
      {"/usr/local/binary", "/usr/local/bin", platform::Os::kLinux, false},
      // Byte-exact: another letter case is another folder.
      {"/USR/local/bin/claude", "/usr/local/bin", platform::Os::kLinux, false},
      {"/opt/claude", "", platform::Os::kLinux, false},
      {R"(C:\npm\claude.cmd)", R"(C:\npm)", platform::Os::kWindows, true},
      {R"(C:\npm2\claude.cmd)", R"(C:\npm)", platform::Os::kWindows, false},
      {R"(C:\Npm\claude.cmd)", R"(C:\npm)", platform::Os::kWindows, false},
  };
  for (const auto& c : cases) {
    UninstallSpec u = UninstallForIn(Npm("@anthropic-ai/claude-code"), c.path, c.npmBin, c.os);
    EXPECT_EQ(u.UninstallSupported, c.supported) << c.path << " in " << c.npmBin;
    if (c.supported) {
      EXPECT_EQ(u.UninstallMethod, "npm");
      EXPECT_EQ(u.UninstallPackage, "@anthropic-ai/claude-code");
    } else {
      EXPECT_TRUE(u.UninstallMethod.empty());
      // Holds for the empty npmBin case too: an unknown folder is worded like a wrong one.
      EXPECT_NE(u.UninstallWhy.find("不在 npm 的全局目录下"), std::string::npos) << c.path;
    }
  }
  UninstallSpec ok = UninstallForIn(Npm("opencode-ai"), "/g/bin/opencode", "/g/bin", platform::Os::kLinux);
  EXPECT_EQ(ok.UninstallWhy,
            "这台机器上 PATH 选中的是 /g/bin/opencode，就在 npm 的全局目录下（/g/bin），所以 `npm uninstall -g "
            "opencode-ai` 卸掉的正是这一个。");
  UninstallSpec no = UninstallForIn(Npm("opencode-ai"), "/x/opencode", "/g/bin", platform::Os::kLinux);
  EXPECT_EQ(no.UninstallWhy,
            "契约里这家是个 npm 包（opencode-ai），但这台机器上真正被 PATH 选中的是 /x/opencode —— 不在 npm "
            "的全局目录下。对它跑 `npm uninstall -g` 卸不掉这一个，而屏幕上会说已卸载。所以这里留空。");
  auto j = UninstallSpecToJson(no);
  // Comparing the dumps checks the key order as well, and that the empty method and package leave
  // no keys behind.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"uninstall_supported", false}, {"uninstall_why", no.UninstallWhy}}).dump());
}

TEST(UninstallSpec, UnknownPathOrMethod) {
  EXPECT_EQ(UninstallForIn(Npm("x"), "", "/g").UninstallWhy, "这台机器上没探到它的可执行文件，说不出该卸哪一个。");
  InstallSpec none;
  EXPECT_EQ(UninstallForIn(none, "/p/x", "/p").UninstallWhy,
            "只有 npm 装的那些说得出卸法；这一家的装法是 （说不出来），卸载命令我们说不出来。");
  // The method is npm but the package is blank, which ends in the same branch, so the sentence
  // names npm as the method.
  EXPECT_EQ(UninstallForIn(Npm(""), "/p/x", "/p").UninstallWhy,
            "只有 npm 装的那些说得出卸法；这一家的装法是 npm，卸载命令我们说不出来。");
  // No npm query is needed for these.
  EXPECT_FALSE(UninstallFor(none, "/p/x").UninstallSupported);
}

TEST(NpmGlobalBin, SettingThenBinThenPrefix) {
  std::vector<std::string> asked;
  std::map<std::string, std::optional<std::string>> answers;
  auto npm = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    asked.push_back(args[0]);
    // operator[] adds an empty optional for a query that has no answer set, which reads as npm
    // failing.
    return answers[args[0]];
  };
  auto env = [](std::optional<std::string> v) {
    return [v](const char*) { return v; };
  };

  EXPECT_EQ(NpmGlobalBinWith(env("/set/bin"), npm), "/set/bin");
  EXPECT_TRUE(asked.empty());

  answers["bin"] = "/npm/bin\n";
  EXPECT_EQ(NpmGlobalBinWith(env(std::nullopt), npm), "/npm/bin");

  asked.clear();
  answers["bin"] = std::nullopt;  // newer npm refuses `npm bin`
  answers["prefix"] = "/usr/local\n";
  // A variable set to an empty string counts as unset, so both queries run; the prefix loses its
  // newline before "/bin" is joined.
  EXPECT_EQ(NpmGlobalBinWith(env(""), npm, platform::Os::kLinux), "/usr/local/bin");
  EXPECT_EQ(asked, (std::vector<std::string>{"bin", "prefix"}));
  answers["prefix"] = "C:\\Users\\u\\AppData\\Roaming\\npm\r\n";
  // The carriage return and the newline are both trimmed, and Windows gets the prefix with no bin
  // added.
  EXPECT_EQ(NpmGlobalBinWith(env(""), npm, platform::Os::kWindows), "C:\\Users\\u\\AppData\\Roaming\\npm");

  answers["prefix"] = std::nullopt;
  EXPECT_EQ(NpmGlobalBinWith(env(std::nullopt), npm), "");
}

}  // namespace
}  // namespace runtimes
