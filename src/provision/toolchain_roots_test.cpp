#include "provision/toolchain_roots.h"

#include <gtest/gtest.h>

#include "provision/test_util.h"

namespace provision {
namespace {

using platform::Os;
using V = std::vector<std::string>;
using namespace provision::testing;

TEST(ToolchainRoots, Paths) {
  EXPECT_EQ(ManagedToolchainsRootFor(Os::kWindows, " C:\\Users\\ann "), "C:\\Users\\ann\\.marrowbay\\toolchains");
  EXPECT_EQ(ManagedToolchainsRootFor(Os::kWindows, "C:"), "C:\\.marrowbay\\toolchains");
  EXPECT_EQ(ManagedToolchainsRootFor(Os::kLinux, "/home/u/"), "/home/u/.marrowbay/toolchains");
  EXPECT_EQ(ManagedToolchainsRootFor(Os::kLinux, ""), "");
  EXPECT_EQ(ManagedToolchainBinFor(Os::kLinux, "/home/u", " "), "");
  EXPECT_EQ(ManagedToolchainBinFor(Os::kLinux, "/home/u", "go"), "/home/u/.marrowbay/toolchains/go/bin");
  EXPECT_EQ(LegacyManagedToolchainsRootsFor(Os::kWindows, "C:\\L"), (V{"C:\\L\\MarrowBay\\toolchains"}));
  EXPECT_EQ(LegacyManagedToolchainsRootsFor(Os::kWindows, " "), V{});

  Machine m = RealMachine();
  m.os = "linux";
  m.env = {"HOME=/h", "USERPROFILE= /p ", "MARROWBAY_CONFIG_DIR=/elsewhere"};
  ScopedMachine machine(m);
  EXPECT_EQ(ManagedToolchainsRoot(), "/p/.marrowbay/toolchains");
  EXPECT_EQ(ManagedToolchainRootsForLookup(), (V{"/p/.marrowbay/toolchains"}));
  machine->env.push_back("LOCALAPPDATA=/l");
  EXPECT_EQ(ManagedToolchainBinCandidates("node"), (V{"/p/.marrowbay/toolchains/node/bin", "/l/MarrowBay/toolchains/node/bin"}));
}

TEST(ToolchainRoots, PrependPathAndLookup) {
  const Os w = Os::kWindows;
  EXPECT_EQ(PrependPath({"A=1", "Path=C:\\Windows"}, {"X", "Y"}, w), (V{"A=1", "Path=X;Y;C:\\Windows"}));
  EXPECT_EQ(PrependPath({"Path=X\\;C:\\Windows"}, {"X", "Y"}, w), (V{"Path=Y;X\\;C:\\Windows"}));
  EXPECT_EQ(PrependPath({"PATH=X;Y"}, {"X", "Y"}, w), (V{"PATH=X;Y"}));
  EXPECT_EQ(PrependPath({"A=1"}, {"X", "Y"}, w), (V{"A=1", "PATH=X;Y"}));
  EXPECT_EQ(PrependPath({"PATH=/usr/bin:/bin"}, {"/t/go/bin", "/usr/bin/"}, Os::kLinux), (V{"PATH=/t/go/bin:/usr/bin:/bin"}));
  EXPECT_EQ(PrependPath({"Path=/x"}, {"/a"}, Os::kLinux), (V{"Path=/x", "PATH=/a"})) << "keys are exact off Windows";
  EXPECT_EQ(EnvLookup({"PATH=x", "Path=y"}, "path", w), "x");
  EXPECT_EQ(EnvKey({"Path=y"}, "PATH", w), "Path");
  EXPECT_FALSE(EqFoldKey("noequals", "noequals", w));
  EXPECT_TRUE(EqFoldKey("=C:=C:\\x", "", w));
}

TEST(ToolchainRoots, ApplyToolchainEnv) {
  TempDir t;
  std::filesystem::create_directories(t / "sdk");
  V env = ApplyToolchainEnvWith({"PATH=/bin", "ANDROID_HOME="}, {"/m/go/bin"}, {t / "nosdk", t / "sdk"}, Os::kLinux);
  EXPECT_EQ(env, (V{"PATH=/m/go/bin:/bin", "ANDROID_HOME=", "ANDROID_HOME=" + (t / "sdk"), "ANDROID_SDK_ROOT=" + (t / "sdk")}));
  env = ApplyToolchainEnvWith({"PATH=/bin", "ANDROID_HOME=/mine"}, {}, {t / "sdk"}, Os::kLinux);
  EXPECT_EQ(env, (V{"PATH=/bin", "ANDROID_HOME=/mine", "ANDROID_SDK_ROOT=" + (t / "sdk")}));
  EXPECT_EQ(ApplyToolchainEnvWith({"PATH=/bin"}, {}, {t / "nosdk"}, Os::kLinux), (V{"PATH=/bin"}));
}

}  // namespace
}  // namespace provision
