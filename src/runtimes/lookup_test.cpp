/*
 * Exercises detection and version probing with real files: small shell scripts in temporary
 * folders and the fake runtimes of the source tree. TempDir owns the files of a test, and
 * ScopedEnv changes a variable of the whole process and puts it back. The memos behind the probe
 * outlive a single test, so the test that counts runs drives them with its own clock and takes it
 * out at the end.
 */
#include "runtimes/lookup.h"


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/registry.h"
#include "runtimes/version_memo.h"
#include "platform/file.h"

namespace runtimes {
namespace {

namespace fs = std::filesystem;

std::string FakesDir() {
  return std::string(VT_SOURCE_TREE) + "/tests/fakes/runtimes";
}

struct TempDir {
  fs::path path;
  TempDir() {
    path = platform::MakeTempDir(fs::temp_directory_path().string(), "vt-lookup-").value_or("");
  }
  ~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  // Writes an executable shell script and returns its path. Folders within the name must exist
  // already. Calling it again with the same name replaces the content, which the memo test uses to
  // stand for an upgrade.
  std::string Script(const std::string& name, const std::string& body, int mode = 0755) const {
    auto p = (path / name).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone can run it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, static_cast<fs::perms>(mode));
    return p;
  }
};

// Sets an environment variable for the test's lifetime.
struct ScopedEnv {
  std::string name;
  // Empty optional means the variable was not set, which differs from set to an empty string. The
  // destructor needs this to choose between unsetenv and setenv.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

std::unique_ptr<RuntimeAdapter> Adapter(const std::string& kind) {
  auto a = NewAdapterForKind(kind);
  EXPECT_TRUE(a.ok()) << kind << ": " << a.error().message();
  return std::move(a).value();
}

TEST(DetectRuntime, FindsBareNamesOnPathAndRefusesClearly) {
  TempDir dir;
  std::string exe = dir.Script("claude", "exit 0");
  dir.Script("locked", "exit 0", 0644);

  // The blanks around the name are trimmed before the search.
  auto found = DetectRuntimeIn("  claude ", dir.path.string(), platform::Os::kLinux);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, exe);

  // A relative PATH element still gives an absolute answer.
  auto cwd = fs::current_path();
  fs::current_path(dir.path);
  auto rel = DetectRuntimeIn("claude", ".", platform::Os::kLinux);
  // The working folder belongs to the whole process, so it is put back before the ASSERT below,
  // which could leave the test early.
  fs::current_path(cwd);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(*rel, exe);

  // The first two stop before the search, "nosuch" is on no listed folder, and the last is a path
  // with no file behind it. All four must read as absent, not as blocked.
  for (const char* missing : {"", "   ", "nosuch", "/nowhere/claude"}) {
    auto r = DetectRuntimeIn(missing, dir.path.string(), platform::Os::kLinux);
    ASSERT_FALSE(r.ok()) << missing;
    EXPECT_EQ(r.error().message(), "本机找不到可执行的 Runtime") << missing;
    EXPECT_TRUE(IsRuntimeNotFound(r.error())) << missing;
  }
  // The path list is empty because a name with a separator is resolved directly. The file exists
  // with mode 0644, so this is the refusal case.
  auto locked = DetectRuntimeIn((dir.path / "locked").string(), "", platform::Os::kLinux);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().message(), "外层沙箱挡住了 Runtime 的可执行文件");
}

TEST(DetectRuntime, WindowsRulesTryTheExecutableSuffixes) {
  TempDir dir;
  // The rules follow the os argument, not the host. The file gets no execute permission and is
  // accepted for its suffix, although .CMD is listed in upper case.
  std::ofstream(dir.path / "codex.cmd") << "@echo off\n";
  auto found = DetectRuntimeIn("codex", dir.path.string() + ";", platform::Os::kWindows, ".EXE;.CMD");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(fs::path(*found).filename(), "codex.cmd");
}

TEST(ProbeRuntime, ReadsTheVersionOfFakeRuntimesOnPath) {
  TempDir dir;
  // The program name and the registry kind are separate because they can differ, as cbc and
  // codebuddy do.
  struct Case {
    const char* bin;
    const char* kind;
  } cases[] = {{"claude", "claude"}, {"codex", "codex"}, {"gemini", "gemini"}, {"qwen", "qwen"},
               {"kimi", "kimi"},     {"pi", "pi"},       {"cbc", "codebuddy"}};
  for (const auto& c : cases) fs::create_symlink(FakesDir() + "/" + c.bin, dir.path / c.bin);
  // The folder with the links stands before the system folders, so an installed program of the
  // same name there does not win.
  ScopedEnv path("PATH", dir.path.string() + ":/usr/bin:/bin");
  platform::CancelToken ctx;
  for (const auto& c : cases) {
    auto a = Adapter(c.kind);
    RuntimeHealth h = ProbeRuntime(ctx, *a, c.bin, ProbeWrap::Unconfined());
    EXPECT_TRUE(h.Installed) << c.bin << ": " << h.Err;
    EXPECT_TRUE(h.Healthy) << c.bin << ": " << h.Err << " raw=" << h.RawVersion;
    EXPECT_FALSE(h.Version.empty()) << c.bin;
    EXPECT_NE(h.RawVersion.find(h.Version), std::string::npos) << c.bin;
    // The path of the link is reported, not that of the fake it points to.
    EXPECT_EQ(h.Path, (dir.path / c.bin).string());
    EXPECT_EQ(h.Adapter, a->Name());
    EXPECT_TRUE(h.Kind.empty());
    EXPECT_TRUE(h.Err.empty()) << c.bin;
  }
}

TEST(ProbeRuntime, ExitStatusAndParseOutcomes) {
  TempDir dir;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  platform::CancelToken ctx;
  auto claude = Adapter("claude");

  // Non-zero exit with a version printed is healthy.
  auto h = ProbeRuntime(ctx, *claude, dir.Script("v-exit3", "echo '2.1.3 (Claude Code)'; exit 3"), ProbeWrap::Unconfined());
  EXPECT_TRUE(h.Healthy) << h.Err;
  EXPECT_EQ(h.Version, "2.1.3");
  EXPECT_TRUE(h.Err.empty());

  // Zero exit with nothing parsable.
  h = ProbeRuntime(ctx, *claude, dir.Script("v-junk", "echo 'usage: nothing here'"), ProbeWrap::Unconfined());
  EXPECT_TRUE(h.Installed);
  EXPECT_FALSE(h.Healthy);
  EXPECT_EQ(h.RawVersion, "usage: nothing here");
  EXPECT_EQ(h.Err, "版本命令跑通了但解析不出版本号（原始输出见 raw_version）");

  // Non-zero exit with no output.
  h = ProbeRuntime(ctx, *claude, dir.Script("v-silent", "exit 7"), ProbeWrap::Unconfined());
  EXPECT_FALSE(h.Healthy);
  EXPECT_TRUE(h.RawVersion.empty());
  // The message is built from the exit status, here "exit status 7".
  EXPECT_NE(h.Err.find("7"), std::string::npos) << h.Err;

  // No version command declared: installed, never healthy, nothing run.
  auto generic = Adapter("generic");
  // Creating this file is all the script does, so its absence afterwards proves that no process
  // was started.
  std::string marker = (dir.path / "ran").string();
  h = ProbeRuntime(ctx, *generic, dir.Script("v-none", "touch " + marker), ProbeWrap::Unconfined());
  EXPECT_TRUE(h.Installed);
  EXPECT_FALSE(h.Healthy);
  EXPECT_EQ(h.Err, "这家 Runtime 没有声明版本命令，版本未知（不猜）");
  EXPECT_FALSE(fs::exists(marker));
}

// Gemini CLI starts itself a second time unless told not to; its version
// command is told.
TEST(ProbeRuntime, TheVersionCommandRunsWithTheAdaptersOwnVariables) {
  TempDir dir;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  platform::CancelToken ctx;
  // The :- form prints "unset" when the variable is missing, which makes the child's environment
  // visible in its output.
  const std::string script = "echo \"relaunch=${GEMINI_CLI_NO_RELAUNCH:-unset}\"; echo 0.72.0";
  auto h = ProbeRuntime(ctx, *Adapter("gemini"), dir.Script("v-gemini", script), ProbeWrap::Unconfined());
  EXPECT_TRUE(h.Healthy) << h.Err;
  // Trimming takes the final newline only. The one between the two lines stays, and the version is
  // still found on the second line.
  EXPECT_EQ(h.RawVersion, "relaunch=true\n0.72.0");
  h = ProbeRuntime(ctx, *Adapter("claude"), dir.Script("v-claude", script), ProbeWrap::Unconfined());
  EXPECT_EQ(h.RawVersion, "relaunch=unset\n0.72.0");
}

TEST(ProbeRuntime, AnUnchangedProgramIsAskedItsVersionOnce) {
  TempDir dir;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  platform::CancelToken ctx;
  auto claude = Adapter("claude");
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local variable by reference, so adding to now moves the memo's time
  // without waiting. It must be removed before the test returns; an ASSERT in this test could skip
  // that and leave a dangling reference.
  VersionRunMemo().SetClock([&now] { return now; });
  const std::string runs = (dir.path / "runs").string();
  int v = 0;
  // The program counts its runs; dated back, as an installed program is.
  auto install = [&](const std::string& extra, std::chrono::hours age) {
    // The patch number rises with each install, so the version shows which copy answered. It stays
    // at one digit, which keeps the sizes of two installs with the same extra text equal.
    const std::string p = dir.Script("claude", "echo run >> " + runs + "; echo '2.1." + std::to_string(++v) +
                                                   " (Claude Code)'" + extra);
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  };
  // One line is one started process. A probe answered by the memo adds none.
  auto count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  std::string bin = install("", std::chrono::hours(1));
  EXPECT_EQ(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Version, "2.1.1");
  EXPECT_EQ(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Version, "2.1.1");
  EXPECT_EQ(count(), 1);

  // The extra text is a shell comment: the file grows while its output keeps the same form.
  install(" # longer", std::chrono::hours(1));  // another size
  EXPECT_EQ(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Version, "2.1.2");
  install(" # longer", std::chrono::hours(2));  // same size, another time
  EXPECT_EQ(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Version, "2.1.3");
  EXPECT_EQ(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Version, "2.1.3");
  // One run for the first copy, one for the new size and one for the new time. The repeated probes
  // added nothing.
  EXPECT_EQ(count(), 3);

  // Exactly one hour has passed, so an entry is already stale when its age equals the limit.
  now += std::chrono::hours(1);
  EXPECT_EQ(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Version, "2.1.3");
  EXPECT_EQ(count(), 4) << "an hour-old version is asked again";

  // A failed run is not kept; nor is the run of another environment.
  install(" >/dev/null; exit 9", std::chrono::hours(3));
  EXPECT_FALSE(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Healthy);
  EXPECT_FALSE(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Healthy);
  EXPECT_EQ(count(), 6);
  install("", std::chrono::hours(4));
  ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined());
  {
    // The same folders in another order still find every command, but the environment text differs
    // and so does the memo key.
    ScopedEnv other("PATH", "/bin:/usr/bin");
    ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined());
  }
  EXPECT_EQ(count(), 8);

  // A run that ran out of its time (5 s here) is shared by the callers of
  // the next two minutes (each would wait as long again); then it is asked
  // again.
  const std::string slow = (dir.path / "slow").string();
  std::ofstream(slow) << "";
  // While the flag file exists the script sleeps past the limit. With exec the sleep replaces the
  // shell, so stopping the process leaves no separate sleep behind.
  const std::string p =
      dir.Script("claude", "echo run >> " + runs + "; [ -f " + slow + " ] && exec sleep 60; echo '2.1.9 (Claude Code)'");
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(5));
  SlowVersionRunMemo().SetClock([&now] { return now; });
  for (int i = 0; i < 2; ++i) {
    RuntimeHealth slowly = ProbeRuntimeWithin(ctx, *claude, bin, std::chrono::seconds(5), ProbeWrap::Unconfined());
    EXPECT_FALSE(slowly.Healthy);
    EXPECT_EQ(slowly.Err, "版本命令 5 秒内没有结束");
  }
  // Two probes, one new run: the second got the stored timeout.
  EXPECT_EQ(count(), 9);
  // Removing the flag leaves the program file itself untouched, so only the passing of two minutes
  // can cause the new run.
  fs::remove(slow);
  now += std::chrono::minutes(2);
  EXPECT_TRUE(ProbeRuntime(ctx, *claude, bin, ProbeWrap::Unconfined()).Healthy);
  EXPECT_EQ(count(), 10);
  SlowVersionRunMemo().SetClock({});
  VersionRunMemo().SetClock({});
}

TEST(ProbeRuntime, MissingExecutableNamesItsUnlinkedCopyAndABrokenInstallIsSaid) {
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  fs::create_directories(dir.path / "home/.npm-global/bin");
  // PATH names an empty folder and HOME lies inside the test's own, so the copy under .npm-global
  // is the one to be found.
  ScopedEnv path("PATH", (dir.path / "bin").string());
  ScopedEnv home("HOME", (dir.path / "home").string());
  platform::CancelToken ctx;
  auto claude = Adapter("claude");
  const std::string name = "vt-unlinked-agent";
  const std::string unlinked = dir.Script("home/.npm-global/bin/" + name, "exit 0");
  RuntimeHealth h = ProbeRuntime(ctx, *claude, name, ProbeWrap::Unconfined());
  EXPECT_FALSE(h.Installed);
  EXPECT_EQ(h.UnlinkedPath, unlinked);
  EXPECT_EQ(h.Err, "本机找不到可执行的 Runtime（其实它装着，只是没进 PATH：" + unlinked +
                       "；把它链进 PATH，或用 --runtime-bin 指定这个路径）");

  // The script needs only /bin/sh by its full path and the built-in echo, so it runs with this
  // bare PATH.
  h = ProbeRuntime(ctx, *claude, dir.Script("broken", "echo \"Error: Cannot find module 'x'\"; exit 1"), ProbeWrap::Unconfined());
  EXPECT_EQ(h.StartFault, "起不来：Node 模块加载失败，缺 「x」（Cannot find module）—— 装着，但这份安装是坏的");

  auto j = RuntimeHealthToJson(h);
  EXPECT_EQ(j["start_fault"], h.StartFault);
  EXPECT_FALSE(j.contains("version"));
  // h now holds the second probe, so nothing of the unlinked copy from the first remains.
  EXPECT_FALSE(j.contains("unlinked_path"));
  EXPECT_TRUE(j.contains("elapsed_ms"));
}

}  // namespace
}  // namespace runtimes
