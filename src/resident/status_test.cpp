/*
 * Checks the report functions one at a time against real temporary folders and files, with no
 * scheduler or service involved. A test builds its input by hand, calls the function and compares
 * the result with exact text, JSON or word lists, so a change in wording or order shows up here.
 * Paths come from TempDir. Run-lock scans come from ScanOf, or from lock files on disk where
 * staleness itself is tested. A base::Error is true when it holds a failure, so EXPECT_FALSE
 * around a guard call means that the guard let the install through.
 */
#include "resident/status.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "front/runlock.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "tests/support/os_helpers.h"

namespace resident {
namespace {

namespace fs = std::filesystem;

// Owns one temporary folder for the length of a test. A path returned by Write stops being valid
// once the TempDir goes out of scope.
class TempDir {
 public:
  TempDir() {
    dir_ = vt_test::MakeTempFolder("vt-resident-");
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = dir_ + "/" + name;
    // Lets a name contain folders, as in "locks/run-live.lock"; opening the stream would not
    // create them.
    fs::create_directories(fs::path(p).parent_path());
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the path is handed back.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
};

TEST(StatusDocument, NothingInstalledKeepsKeyOrderListsAndLeavesEmptyTextsOut) {
  Report r;
  r.platform = "linux";
  r.label = "vantrel-agent";
  r.log = "/s/daemon.log";
  // Compared as one text because key order counts. The three empty lists stay as [], while the
  // empty pid, program and detail lose their keys.
  EXPECT_EQ(base::WriteJson(ToJson(r)),
            R"({"schema":1,"platform":"linux","state":"not_installed","running":false,"label":"vantrel-agent",)"
            R"("log":"/s/daemon.log","identity_mismatch":[],"serving":[],"legacy_labels":[]})");
  r.state = std::string(kInstalledStateUnknown);
  // An unset running has to come out as null. Leaving it out or writing false would merge
  // "unknown" with "stopped".
  r.running.reset();
  r.pid = "42";
  r.detail = {"ActiveState=activating"};
  base::Json j = ToJson(r);
  EXPECT_TRUE(j["running"].is_null());
  EXPECT_EQ(j["pid"], "42");
  EXPECT_EQ(j["detail"], base::Json::array({"ActiveState=activating"}));
}

TEST(StatusDocument, BindingReadsWorkspaceAndPathWhateverElseTheFileHolds) {
  TempDir t;
  EXPECT_EQ(CurrentBinding(t.Write("a.json", R"({"workspace":"ws1","path":"/p"})")),
            std::make_pair(std::string("ws1"), std::string("/p")));
  EXPECT_EQ(CurrentBinding(t.Write("b.json", R"({"workspace":"ws1","path":"/p","max_parallel":3})")),
            std::make_pair(std::string("ws1"), std::string("/p")));
  // A path of the wrong type voids the whole binding: the valid "ws1" is dropped too, so a caller
  // gets both values or neither. The number in max_parallel above does no harm.
  EXPECT_EQ(CurrentBinding(t.Write("d.json", R"({"workspace":"ws1","path":3})")),
            std::make_pair(std::string(), std::string()));
  EXPECT_EQ(CurrentBinding(t.Write("c.json", "not json")), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(CurrentBinding(t.path() + "/missing.json"), std::make_pair(std::string(), std::string()));
}

TEST(StatusDocument, SamePathishFoldsCaseOnlyOnWindows) {
  TempDir t;
  fs::create_directories(t.path() + "/Proj");
  EXPECT_TRUE(SamePathishOn("linux", t.path() + "/Proj/", t.path() + "//Proj/./"));
  // The platform is an argument, so the Windows rule can be tested on other systems. Only "Proj"
  // was created; the comparison may not depend on "proj" being found on disk.
  EXPECT_TRUE(SamePathishOn("windows", t.path() + "/Proj", t.path() + "/proj/"));
  EXPECT_FALSE(SamePathishOn("linux", t.path() + "/Proj", t.path() + "/proj"));
  // Two blank paths are two unknown places, not the same one.
  EXPECT_FALSE(SamePathishOn("linux", "", ""));
  fs::create_directory_symlink(t.path() + "/Proj", t.path() + "/link");
  EXPECT_TRUE(SamePathishOn("linux", t.path() + "/link", t.path() + "/Proj"));
}

TEST(StatusDocument, DefinitionMismatchWords) {
  TempDir t;
  // An empty file will do, since the check asks whether the program is there and not what it
  // holds.
  std::string prog = t.Write("bin/vantrel", "");
  fs::create_directories(t.path() + "/proj");
  const std::string proj = t.path() + "/proj";
  // A blank program with a blank folder gives the single word unit_target_unreadable; a blank
  // program with a known folder gives none. A vanished folder gives two words, the missing one
  // first, and the vectors are compared in order. An empty config folder switches the folder
  // comparison off.
  struct Case {
    std::string program, workdir, config;
    std::vector<std::string> want;
  } cases[] = {
      {" ", "", proj, {"unit_target_unreadable"}},
      {prog, proj, proj + "/", {}},
      {prog, proj, "", {}},
      {t.path() + "/gone", proj, proj, {"unit_program_missing"}},
      {prog, t.path() + "/gone", proj, {"unit_workdir_missing", "unit_workdir_ne_config_dir"}},
      {prog, proj, t.path(), {"unit_workdir_ne_config_dir"}},
      {"", proj, proj, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnitIdentityMismatch("linux", c.program, c.workdir, c.config), c.want)
        << c.program << " | " << c.workdir << " | " << c.config;
  }
}

// Makes one live entry for each name given, blanks and duplicates included, so that the cleaning
// up is left to AnnotateServing.
front::RunLockScan ScanOf(std::vector<std::string> workspaces) {
  front::RunLockScan s;
  for (auto& w : workspaces) {
    front::LocalAgentInfo a;
    a.workspace = w;
    s.live.push_back(a);
  }
  return s;
}

TEST(StatusDocument, ServingTakesEachWorkspaceOnceSortedAndFlagsARunningExecutorServingNothing) {
  Report r;
  r.state = std::string(kRunning);
  // " ABC " is trimmed and, coming first, sets the spelling; "abc" is then a duplicate and "" is
  // dropped. The remaining zz, ABC and m are sorted to ABC, m, zz.
  AnnotateServing(r, ScanOf({"zz", " ABC ", "abc", "", "m"}));
  EXPECT_EQ(r.serving, (std::vector<std::string>{"ABC", "m", "zz"}));
  EXPECT_TRUE(r.identity_mismatch.empty());

  Report idle;
  idle.state = std::string(kRunning);
  AnnotateServing(idle, ScanOf({}));
  EXPECT_EQ(idle.identity_mismatch, std::vector<std::string>{"daemon_serving_nothing"});

  Report unreadable;
  unreadable.state = std::string(kRunning);
  // A scan that failed says nothing about what is served, so it must not raise
  // daemon_serving_nothing as the empty but successful scan above does.
  AnnotateServing(unreadable, base::Error::New("lock_dir_unreadable"));
  EXPECT_TRUE(unreadable.identity_mismatch.empty());
  EXPECT_TRUE(unreadable.serving.empty());
}

// Lock files of a dead executor and of a reused pid are stale: only the one
// whose pid still runs with its recorded start identity serves.
TEST(StatusDocument, StaleRunLocksDoNotServe) {
  TempDir t;
  // Serialize writes the files in the lock format itself, so this test follows the format if it
  // changes.
  auto write = [&](const std::string& name, int64_t pid, const std::string& ident, const std::string& ws) {
    front::runlock::Owner o;
    o.pid = pid;
    o.proc_ident = ident;
    o.workspace = ws;
    o.path = "/p/" + ws;
    t.Write("locks/run-" + name + ".lock", front::runlock::Serialize(o));
  };
  // The test's own process is certain to be running. Two locks carry its pid, and only the start
  // identity tells the live one from the reused one.
  const int64_t self = platform::CurrentPid();
  write("live", self, platform::ProcessStartIdentity(self), "live-ws");
  write("reused", self, "another-start", "reused-ws");
  const int64_t ended = vt_test::EndedPid();
  // Without a real ended pid the dead case would prove nothing, so the test stops here.
  ASSERT_GT(ended, 0);
  write("dead", ended, "", "dead-ws");

  Report r;
  r.state = std::string(kRunning);
  AnnotateServing(r, front::ScanRunLocksIn(t.path() + "/locks"));
  EXPECT_EQ(r.serving, std::vector<std::string>{"live-ws"});
}

TEST(StatusDocument, RepointGuard) {
  TempDir t;
  fs::create_directories(t.path() + "/a");
  fs::create_directories(t.path() + "/b");
  const Target here{"/bin/sh", t.path() + "/a"};
  std::ostringstream out;
  EXPECT_FALSE(GuardTarget("linux", {}, false, false, here, "vtrl", out));
  // The trailing slash does not make "/a/" another folder: the guard passes and prints no warning.
  EXPECT_FALSE(GuardTarget("linux", {"/bin/sh", t.path() + "/a/"}, true, false, here, "vtrl", out));
  EXPECT_EQ(out.str(), "");

  // An empty current program is shown as a placeholder in the comparison, and the differing folder
  // is enough for a refusal. The same comparison text appears again in the --force warning below.
  base::Error err = GuardTarget("linux", {"", t.path() + "/b"}, true, false, here, "vtrl", out);
  ASSERT_TRUE(err);
  const std::string cmp = "  现在指着  (读不出来)\n            " + t.path() + "/b\n  要改成    /bin/sh\n            " +
                          t.path() + "/a";
  EXPECT_NE(err.message().find("拒绝覆盖："), std::string::npos);
  EXPECT_NE(err.message().find(cmp), std::string::npos);
  EXPECT_NE(err.message().find("真要改：vtrl daemon install --force"), std::string::npos);
  EXPECT_EQ(out.str(), "");

  EXPECT_FALSE(GuardTarget("linux", {"", t.path() + "/b"}, true, true, here, "vtrl", out));
  EXPECT_EQ(out.str(), "⚠️ --force：把这台机器的常驻改到别处\n" + cmp + "\n");
}

TEST(StatusDocument, IdentityBlockListsEachWordAndTheFix) {
  Report r;
  r.platform = "windows";
  r.log = "/s/daemon.log";
  std::ostringstream none;
  // Without mismatch words the block prints nothing at all, not even its heading.
  PrintIdentityHuman(r, "vtrl", none);
  EXPECT_EQ(none.str(), "");
  r.program = "/bin/vantrel";
  r.config_project_dir = "/p";
  // The block shows the first eight characters of the workspace, here 01234567.
  r.config_workspace = "0123456789abcdef";
  // A word the printer does not know gets no line, and the words after it are still explained.
  r.identity_mismatch = {"unit_program_missing", "unknown_word", "daemon_serving_nothing"};
  std::ostringstream out;
  PrintIdentityHuman(r, "vtrl", out);
  EXPECT_EQ(out.str(),
            "\n  ⚠️ 有进程在跑 ≠ 跑的是对的东西：\n"
            "     常驻的二进制   /bin/vantrel\n"
            "     本机现在绑的   /p（工作区 01234567）\n"
            "     · 那个二进制已经不在磁盘上了（出包中间物被清掉的那一种）\n"
            "     · 进程在，但它**没有在服务任何工作区** —— 手机上发的任务不会有人接。\n"
            "       最常见的原因：工作目录在「文稿 / 桌面 / 下载」下，\n"
            "       常驻碰不到它（macOS 隐私授权），卡在开工之前。\n"
            "       看它到底卡在哪：tail -n 40 /s/daemon.log\n"
            "       授权：系统设置 → 隐私与安全性 → 文件与文件夹 → vantrel\n"
            "     对不上就重装一次：vtrl daemon install --force\n");
}

TEST(StatusDocument, DoctorReadsInstalledAndRunningFromTheState) {
  // In the last case running is true but the state word is unknown. Both answers are then unset,
  // so running counts only together with a known state.
  struct Case {
    std::string_view state;
    std::optional<bool> running;
    std::optional<bool> want_installed, want_running;
  } cases[] = {
      {kRunning, true, true, true},
      {kNotInstalled, false, false, false},
      {kInstalledNotRunning, false, true, false},
      {kInstalledNotLoaded, false, true, false},
      {kInstalledStateUnknown, std::nullopt, true, std::nullopt},
      {"something_else", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Report r;
    r.state = std::string(c.state);
    r.running = c.running;
    InstalledRunning got = ReportInstalledRunning(r);
    EXPECT_EQ(got.installed, c.want_installed) << c.state;
    EXPECT_EQ(got.running, c.want_running) << c.state;
  }
}

}  // namespace
}  // namespace resident
