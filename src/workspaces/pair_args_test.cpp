/*
 * Checks flag parsing, the exact refusal texts and the two folder checks behind them. Environment,
 * working folder and program name are passed in, so most cases touch no real state; only the
 * installer check builds a real folder under the temp directory.
 */
#include "workspaces/pair_args.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace workspaces {
namespace {

namespace fs = std::filesystem;

EnvFn Env(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the returned function outlives the argument.
  return [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ParsePairArgs, FlagsAndRefusals) {
  auto env = Env({});
  // The trailing "/" on --path covers two results at once: the path comes back without it, and the
  // name still becomes "proj".
  auto ok = ParsePairArgs({"--api", "http://gw:1/", "--path", "/home/ana/proj/", "--grant", "read,write", "--api",
                           "http://gw:2"},
                          "/work", env, "vantrel");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->api, "http://gw:2");  // a later one replaces an earlier one
  EXPECT_EQ(ok->path, "/home/ana/proj");
  EXPECT_EQ(ok->name, "proj");
  EXPECT_EQ(ok->grants, front::Words{"read,write"});

  struct Case {
    front::Words words;
    std::string error;
  } bad[] = {
      {{"--bogus"}, "pair 不认识参数 \"--bogus\""},
      {{"plain"}, "pair 不认识参数 \"plain\""},
      {{"--api=http://x"}, "pair 不认识参数 \"--api=http://x\""},
      {{"--name", "n", "--path"}, "--path 后面缺少取值"},
  };
  for (const auto& c : bad) {
    auto r = ParsePairArgs(c.words, "/work", env, "vantrel");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParsePairArgs, SystemAndInstallerFoldersAreRefused) {
  auto env = Env({{"ProgramFiles", "C:\\Program Files"}});
  EXPECT_TRUE(IsProtectedWorkspacePath("/usr/local/src", env));
  EXPECT_TRUE(IsProtectedWorkspacePath("C:\\PROGRAM FILES\\tool", env));
  // Shares the letters of "/usr" but not a path boundary.
  EXPECT_FALSE(IsProtectedWorkspacePath("/usrdata/proj", env));
  EXPECT_FALSE(IsProtectedWorkspacePath("", env));
  auto r = ParsePairArgs({}, "/usr", env, "vtrl");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "/usr 是系统/安装目录，不能作为工作区。\n请 cd 到你的真实项目目录，或用 --path 明确指定：\n  vtrl pair --path "
            "<你的项目目录>");

  // The process id keeps test runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("vt-pair-" + std::to_string(platform::CurrentPid()));
  fs::create_directories(dir / "uninstall.sh");  // a folder does not count
  std::ofstream(dir / "install.sh") << "";
  EXPECT_FALSE(IsInstallBundleDir(dir.string()));
  // Frees the name, so that a plain file can take the folder's place.
  fs::remove(dir / "uninstall.sh");
  std::ofstream(dir / "uninstall.sh") << "";
  EXPECT_TRUE(IsInstallBundleDir(dir.string()));
  // With an empty environment the refusal has to come from the two scripts.
  auto b = ParsePairArgs({"--path", dir.string()}, "/work", Env({}), "vantrel");
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().message().find("安装包解压出来的目录"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace workspaces
