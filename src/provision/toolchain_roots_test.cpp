/*
 * Checks the toolchain folder paths, the environment-list editing and the short-lived memo without
 * touching the real machine's setup. The path builders are tried with an explicit system first,
 * then through a ScopedMachine whose environment the test edits. Environment lists are compared
 * whole, so the position of an entry counts as well as its value. The memo runs on a clock moved
 * by hand, so no test waits.
 */
#include "provision/toolchain_roots.h"

#include <gtest/gtest.h>

#include "provision/memo.h"
#include "provision/test_util.h"

namespace provision {
namespace {

using platform::Os;
using V = std::vector<std::string>;
using namespace provision::testing;

TEST(ToolchainRoots, Paths) {
  EXPECT_EQ(ManagedToolchainsRootFor(Os::kWindows, " C:\\Users\\ann "), "C:\\Users\\ann\\.marrowbay\\toolchains");
  // A bare drive still gets a separator: "C:.marrowbay" would be relative to the drive's current
  // folder.
  EXPECT_EQ(ManagedToolchainsRootFor(Os::kWindows, "C:"), "C:\\.marrowbay\\toolchains");
  EXPECT_EQ(ManagedToolchainsRootFor(Os::kLinux, "/home/u/"), "/home/u/.marrowbay/toolchains");
  EXPECT_EQ(ManagedToolchainsRootFor(Os::kLinux, ""), "");
  EXPECT_EQ(ManagedToolchainBinFor(Os::kLinux, "/home/u", " "), "");
  EXPECT_EQ(ManagedToolchainBinFor(Os::kLinux, "/home/u", "go"), "/home/u/.marrowbay/toolchains/go/bin");
  EXPECT_EQ(LegacyManagedToolchainsRootsFor(Os::kWindows, "C:\\L"), (V{"C:\\L\\MarrowBay\\toolchains"}));
  EXPECT_EQ(LegacyManagedToolchainsRootsFor(Os::kWindows, " "), V{});

  Machine m = RealMachine();
  m.os = "linux";
  // USERPROFILE wins over HOME even on linux and is trimmed from " /p " to "/p"; the config folder
  // variable does not move the root.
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
  // "X\" on PATH equals "X" once cleaned, so Y alone is added, and the old entry keeps its
  // spelling.
  EXPECT_EQ(PrependPath({"Path=X\\;C:\\Windows"}, {"X", "Y"}, w), (V{"Path=Y;X\\;C:\\Windows"}));
  EXPECT_EQ(PrependPath({"PATH=X;Y"}, {"X", "Y"}, w), (V{"PATH=X;Y"}));
  EXPECT_EQ(PrependPath({"A=1"}, {"X", "Y"}, w), (V{"A=1", "PATH=X;Y"}));
  EXPECT_EQ(PrependPath({"PATH=/usr/bin:/bin"}, {"/t/go/bin", "/usr/bin/"}, Os::kLinux), (V{"PATH=/t/go/bin:/usr/bin:/bin"}));
  EXPECT_EQ(PrependPath({"Path=/x"}, {"/a"}, Os::kLinux), (V{"Path=/x", "PATH=/a"})) << "keys are exact off Windows";
  EXPECT_EQ(EnvLookup({"PATH=x", "Path=y"}, "path", w), "x");
  EXPECT_EQ(EnvKey({"Path=y"}, "PATH", w), "Path");
  EXPECT_FALSE(EqFoldKey("noequals", "noequals", w));
  // The key ends at the first "=", so Windows' per-drive entries such as "=C:=C:\x" have an empty
  // key.
  EXPECT_TRUE(EqFoldKey("=C:=C:\\x", "", w));
}

TEST(ToolchainRoots, ApplyToolchainEnv) {
  TempDir t;
  std::filesystem::create_directories(t / "sdk");
  V env = ApplyToolchainEnvWith({"PATH=/bin", "ANDROID_HOME="}, {"/m/go/bin"}, {t / "nosdk", t / "sdk"}, Os::kLinux);
  EXPECT_EQ(env, (V{"PATH=/m/go/bin:/bin", "ANDROID_HOME=" + (t / "sdk"), "ANDROID_SDK_ROOT=" + (t / "sdk")}))
      << "an empty entry is replaced: a second one behind it would never be seen by the child";
  env = ApplyToolchainEnvWith({"PATH=/bin", "ANDROID_HOME=/mine"}, {}, {t / "sdk"}, Os::kLinux);
  // A value the user set is kept as it is, while the missing variable is still filled in and
  // appended at the end.
  EXPECT_EQ(env, (V{"PATH=/bin", "ANDROID_HOME=/mine", "ANDROID_SDK_ROOT=" + (t / "sdk")}));
  EXPECT_EQ(ApplyToolchainEnvWith({"PATH=/bin"}, {}, {t / "nosdk"}, Os::kLinux), (V{"PATH=/bin"}));
}

TEST(ToolchainRoots, SearchListsAreRememberedBriefly) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  int lookups = 0;
  Memo<int> memo([&] { return ++lookups; }, 2s, [&] { return now; });
  EXPECT_EQ(memo.Get(), 1);
  now += 1999ms;
  EXPECT_EQ(memo.Get(), 1) << "younger than the age limit: no new lookup";
  now += 1ms;
  EXPECT_EQ(memo.Get(), 2) << "as old as the limit: looked up again";
  memo.Forget();
  EXPECT_EQ(memo.Get(), 3) << "forgotten (a toolchain was installed): looked up again at once";
  // The clock now stands 8 seconds before the time of the last lookup; that negative age must
  // count as too old.
  now -= 10s;
  EXPECT_EQ(memo.Get(), 4) << "a clock that went back does not keep an answer forever";
}

}  // namespace
}  // namespace provision
