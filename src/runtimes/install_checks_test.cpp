/*
 * Runs the install checks against real files and pins their answers, whole sentences included. The
 * fixture gives a test its own folder under /tmp, where Put lays out launchers and packages, and
 * removes it afterwards. ModuleLoadFault needs no files, so its test feeds it program output
 * alone. Order matters within a test: files are added step by step, and later expectations rest on
 * what earlier steps left on disk.
 */
#include "runtimes/install_checks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace runtimes {
namespace {

namespace fs = std::filesystem;

class FakeInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-install-checks-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array. On
    // failure the test body is skipped and root_ stays empty.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before its path is returned. Binary mode keeps the byte count exact, which the size limit test
  // needs.
  std::string Put(const std::string& rel, const std::string& text) {
    const fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string root_;
};

// The launcher npm leaves when a package's payload never arrived.
TEST_F(FakeInstallTest, HalfInstalledLauncher) {
  const std::string launcher = Put("pkg/bin/cli.js",
                                   "#!/usr/bin/env node\n"
                                   "// require('./ghost/index.js') in a comment does not count\n"
                                   "const a = require('./lib/ok');\n"
                                   "import('../../deep/er/gone.js');\n"
                                   "import { run } from \"./dist/main.mjs\";\n");
  Put("pkg/bin/lib/ok.js", "module.exports = 1;\n");
  fs::create_directories(fs::path(root_) / "pkg/bin");
  // The folder of the dynamic import is missing too, yet the sentence names ./dist/main.mjs;
  // ./lib/ok is satisfied by lib/ok.js.
  const std::string fault = StaticStartupFault(launcher);
  EXPECT_EQ(fault, "这个包被装了一半：垫片 " + launcher + " 要加载 ./dist/main.mjs，而它的负载目录 " + root_ +
                       "/pkg/bin/dist 整个不在。（`--version` 是从 package.json 抄的，所以它照样退 0 —— 真跑会死在 Cannot find module）");

  // Through a symbolic link the message names the resolved launcher.
  fs::create_symlink(launcher, fs::path(root_) / "link");
  EXPECT_EQ(StaticStartupFault(root_ + "/link"), fault);

  // The payload folder present, or a file that is no launcher: no fault.
  fs::create_directories(fs::path(root_) / "pkg/bin/dist");
  // dist now exists but is empty, so main.mjs is still missing: the check asks for the folder, not
  // the file.
  EXPECT_EQ(StaticStartupFault(launcher), "");
  EXPECT_EQ(StaticStartupFault(Put("plain.js", "require('./missing/x')")), "");
  EXPECT_EQ(StaticStartupFault(root_ + "/nothing-here"), "");
  EXPECT_EQ(StaticStartupFault("  "), "");
}

TEST_F(FakeInstallTest, LauncherSizeLimit) {
  const std::string head = "#!/usr/bin/env node\nrequire('./gone/x');\n";
  // head is 41 bytes, so 262103 spaces bring the file to exactly 262144, which is still examined;
  // with one more space it is passed over without a fault.
  std::string body = head + std::string(262144 - head.size(), ' ');
  EXPECT_NE(StaticStartupFault(Put("a/cli", body)), "");
  EXPECT_EQ(StaticStartupFault(Put("b/cli", body + " ")), "");
}

TEST_F(FakeInstallTest, NodeResolution) {
  Put("only-pkg/package.json", "{}");
  EXPECT_TRUE(NodeSpecResolves(root_ + "/only-pkg"));
  Put("mod.cjs", "");
  EXPECT_TRUE(NodeSpecResolves(root_ + "/mod"));
  fs::create_directories(fs::path(root_) / "empty");
  EXPECT_FALSE(NodeSpecResolves(root_ + "/empty"));
}

TEST(ModuleLoadFaultTest, Outputs) {
  // The path has 49 characters: the first 48 are kept and an ellipsis stands for the rest.
  EXPECT_EQ(ModuleLoadFault("node:internal/modules/cjs/loader:1228\n  throw err;\nError: Cannot find module "
                            "'/usr/lib/node_modules/@openai/codex/bin/codex.mjs'\n"),
            "起不来：Node 模块加载失败，缺 「/usr/lib/node_modules/@openai/codex/bin/codex.mj…」（Cannot find module）—— "
            "装着，但这份安装是坏的");
  EXPECT_EQ(ModuleLoadFault("Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'undici' imported from /x/dist/cli.js"),
            "起不来：Node 模块加载失败，缺 「undici」（Cannot find package）—— 装着，但这份安装是坏的");
  EXPECT_EQ(ModuleLoadFault("ModuleNotFoundError: No module named 'aider'"),
            "起不来：Python 模块加载失败，缺 「aider」（ModuleNotFoundError）—— 装着，但这份安装是坏的");
  EXPECT_EQ(ModuleLoadFault("  \n"), "");
  EXPECT_EQ(ModuleLoadFault("2.1.3 (Claude Code)"), "");
}

TEST_F(FakeInstallTest, UnlinkedInstalls) {
  const std::string home = root_ + "/home";
  EXPECT_EQ(UnlinkedInstallRootsFor(home, platform::Os::kLinux),
            (std::vector<std::string>{home + "/.npm-global/bin", home + "/.npm-global/lib/node_modules",
                                      home + "/.local/bin", home + "/.local/lib/node_modules", "/usr/local/bin",
                                      "/usr/local/lib/node_modules", "/opt/homebrew/bin", "/opt/homebrew/lib/node_modules"}));
  EXPECT_EQ(UnlinkedInstallRootsFor(R"(C:\Users\a)", platform::Os::kWindows)[1], R"(C:\Users\a\.npm-global\lib\node_modules)");
  // A blank home drops the system-wide folders as well.
  EXPECT_TRUE(UnlinkedInstallRootsFor(" ", platform::Os::kLinux).empty());

  // An invented name, so that a program really installed under /usr/local or /opt/homebrew does
  // not answer the lookup.
  const std::string name = "vt-fake-agent-cli";
  Put("home/.local/lib/node_modules/.hidden/bin/" + name, "x");
  EXPECT_EQ(LookupUnlinkedInstallIn(name, home, platform::Os::kLinux), "") << "a dot package never counts";
  // Earlier files stay in place, so each new one must outrank them. Put sets no execute bit, so
  // the lookup does not ask for one.
  const std::string scoped = Put("home/.local/lib/node_modules/@acme/agent/bin/" + name, "x");
  EXPECT_EQ(LookupUnlinkedInstallIn(name, home, platform::Os::kLinux), scoped);
  const std::string plain = Put("home/.local/lib/node_modules/agent/bin/" + name, "x");
  EXPECT_EQ(LookupUnlinkedInstallIn(name, home, platform::Os::kLinux), plain) << "package folders before scoped ones";
  const std::string linked = Put("home/.npm-global/bin/" + name, "x");
  EXPECT_EQ(LookupUnlinkedInstallIn(name, home, platform::Os::kLinux), linked);
  EXPECT_EQ(LookupUnlinkedInstallIn("a\\b", home, platform::Os::kLinux), "");
  EXPECT_EQ(LookupUnlinkedInstallIn(" ", home, platform::Os::kLinux), "");
  EXPECT_EQ(FirstExecutable(root_ + "/home"), "");
}

}  // namespace
}  // namespace runtimes
