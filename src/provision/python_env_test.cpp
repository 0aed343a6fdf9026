/*
 * Checks the path rules as plain text, then builds a real virtual environment and installs a
 * package into it, then takes away Python or the home folder to see the refusals. The middle test
 * needs a python3 on the host that can create environments, and feeds pip a local wheel.
 */
#include "provision/python_env.h"

#include <gtest/gtest.h>

#include "provision/bootstrap.h"
#include "provision/test_util.h"

namespace provision {
namespace {

using namespace provision::testing;

// A tiny pure-Python wheel made on the spot, so pip never needs the network.
std::string MakeWheel(const std::string& dir) {
  // A wheel's RECORD lists each file with its unpadded URL-safe base64 SHA-256 and its size; its
  // own line leaves both empty, since it cannot contain its own hash.
  const std::string script = R"PY(
import base64, hashlib, sys, zipfile
d = sys.argv[1]
files = {"vtdemo/__init__.py": b"__version__ = '1.2.3'\n",
         "vtdemo-1.2.3.dist-info/METADATA": b"Metadata-Version: 2.1\nName: vtdemo\nVersion: 1.2.3\n",
         "vtdemo-1.2.3.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: vt\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
rec = ""
for n, b in files.items():
    h = base64.urlsafe_b64encode(hashlib.sha256(b).digest()).rstrip(b"=").decode()
    rec += "%s,sha256=%s,%d\n" % (n, h, len(b))
rec += "vtdemo-1.2.3.dist-info/RECORD,,\n"
with zipfile.ZipFile(d + "/vtdemo-1.2.3-py3-none-any.whl", "w") as z:
    for n, b in files.items():
        z.writestr(n, b)
    z.writestr("vtdemo-1.2.3.dist-info/RECORD", rec)
)PY";
  Spit(dir + "/mk.py", script);
  // Returns the folder for pip to search, or "" when the script failed, which the caller asserts
  // against.
  return std::system(("python3 '" + dir + "/mk.py' '" + dir + "'").c_str()) == 0 ? dir : "";
}

TEST(ManagedPython, Paths) {
  EXPECT_EQ(ManagedPythonBinDirFor(platform::Os::kLinux, "/home/u"), "/home/u/.marrowbay/toolchains/python-packages/bin");
  // The system is a parameter, so Windows paths are checked on any host.
  EXPECT_EQ(ManagedPythonBinDirFor(platform::Os::kWindows, "C:\\Users\\u"),
            "C:\\Users\\u\\.marrowbay\\toolchains\\python-packages\\Scripts");
  // A home of blanks only counts as no home.
  EXPECT_EQ(ManagedPythonEnvDirFor(platform::Os::kLinux, "  "), "");
}

TEST(ManagedPython, RealVenvWithOfflineWheel) {
  TempDir tmp;
  const std::string wheels = MakeWheel(tmp.path());
  ASSERT_FALSE(wheels.empty()) << "python3 could not build the test wheel";
  Machine m = FakeMachine(tmp / "bin", tmp / "home", tmp / "log");
  // pip reads PIP_ variables as options: no index, and the wheel's folder as the only place to
  // look.
  m.env.push_back("PIP_NO_INDEX=1");
  m.env.push_back("PIP_FIND_LINKS=" + wheels);
  m.env.push_back("PIP_DISABLE_PIP_VERSION_CHECK=1");
  ScopedMachine machine(m);
  std::string installOut;
  const ModuleProbeConfig demo{"vtdemo", "vtdemo"};

  EnvStatus before = ProbeModule("py_demo", demo);
  EXPECT_EQ(before.State, kEnvBootstrappableUserspace);
  EXPECT_NE(before.Why.find("import vtdemo 失败"), std::string::npos);

  base::Error err = InstallModule(demo, [&](std::string_view s) { installOut.append(s); });
  ASSERT_FALSE(err) << err.message() << "\n" << installOut;
  // The host's failed import may still be remembered, but the environment's interpreter is asked
  // first and under its own key.
  EnvStatus after = ProbeModule("py_demo", demo);
  EXPECT_EQ(after.State, kEnvAvailableManagedRuntime);
  EXPECT_EQ(after.Source, kSourceManagedRuntime);
  EXPECT_EQ(after.Version, "1.2.3");
  EXPECT_EQ(after.BinaryPath, tmp / "home/.marrowbay/toolchains/python-packages/bin/python");
  EXPECT_EQ(after.Why, "由 MarrowBay 自管 venv 满足：" + (tmp / "home/.marrowbay/toolchains/python-packages"));
  // The system Python was not touched.
  EXPECT_NE(std::system("python3 -c 'import vtdemo' 2>/dev/null"), 0);
}

TEST(ManagedPython, NoPythonOrNoHome) {
  TempDir tmp;
  {
    // The inner block ends this machine before the next one is set up.
    ScopedMachine machine(FakeMachine(tmp / "bin", tmp / "home", tmp / "log", /*system=*/false));
    EnvStatus s = ProbeModule("py_pandas", {"pandas", "pandas"});
    EXPECT_EQ(s.State, kBlockedEnvironment);
    EXPECT_EQ(s.Why, "机器上没有 python3 —— 先补 Base 的 python，再谈这个包");
    EXPECT_EQ(InstallModule({"pandas", "pandas"}).message(), "机器上没有 python3，装不了 pandas —— 先补 Base 的 python");
  }
  Machine m = FakeMachine(tmp / "bin", "", tmp / "log");
  // Replaces the whole environment: the path still finds python3, so the install passes its first
  // check, and no HOME is left to pass the second.
  m.env = {"PATH=/usr/bin:/bin"};
  ScopedMachine machine(m);
  // The home can also come from the account database, and then the expected refusal cannot occur.
  if (!UserHomeForToolchains().empty()) GTEST_SKIP() << "the account database names a home";
  EXPECT_EQ(InstallModule({"pandas", "pandas"}).message(), "算不出自管 venv 目录（拿不到用户目录）");
}

}  // namespace
}  // namespace provision
