/*
 * Exercises the probe on real folders and the messages on hand-built results. The fixture gives
 * each of its tests a temporary folder; the timeout case fills in a WorkdirProbe directly, so no
 * test has to wait for a hanging disk.
 */
#include "executor/workdir_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "platform/paths.h"

namespace executor {
namespace {

class WorkdirProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir(platform::TempDir(), "vt-probe-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir = *made;
  }
  void TearDown() override {
    std::error_code ec;
    // A folder without permissions could not be opened for removal, so they are restored first.
    // The error code absorbs the case where "locked" was never created.
    std::filesystem::permissions(dir + "/locked", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
};

TEST_F(WorkdirProbeTest, Outcomes) {
  // A folder with no entries must still count as listable.
  EXPECT_EQ(ProbeWorkdir(dir, std::chrono::seconds(5)).outcome, "ok");  // empty folder
  std::ofstream(dir + "/file") << "x";
  WorkdirProbe f = ProbeWorkdir(dir + "/file", std::chrono::seconds(5));
  EXPECT_EQ(f.outcome, "not_dir");
  EXPECT_EQ(WorkdirProbeError(f, "", "vantrel").message(), "工作目录不是一个目录：" + dir + "/file");
  WorkdirProbe m = ProbeWorkdir(dir + "/gone", std::chrono::seconds(5));
  EXPECT_EQ(m.outcome, "missing");
  EXPECT_EQ(WorkdirProbeError(m, "", "vtrl").message(),
            "工作目录不在了：" + dir + "/gone\n  它可能被移走或删掉了。搬过家的话：vtrl workspace relocate <新路径>");
  // Permission bits do not stop the superuser, so "denied" could not be produced that way.
  if (!platform::RunningAsSuperuser()) {
    std::filesystem::create_directory(dir + "/locked");
    std::filesystem::permissions(dir + "/locked", std::filesystem::perms::none);
    WorkdirProbe d = ProbeWorkdir(dir + "/locked", std::chrono::seconds(5));
    EXPECT_EQ(d.outcome, "denied");
    EXPECT_NE(WorkdirProbeError(d, "", "vtrl").message().find("permission denied"), std::string::npos);
  }
  EXPECT_FALSE(WorkdirProbeError(ProbeWorkdir(dir, std::chrono::seconds(5)), "", "v"));
  // A blank path returns before the probe; probing it would have to yield some outcome.
  EXPECT_FALSE(EnsureWorkdirReachable("  "));
}

TEST(WorkdirProbe, TimeoutAndAdvice) {
  // Zero, negative and unreadable values all fall back to the default, so a bad setting cannot
  // remove the waiting time.
  EXPECT_EQ(WorkdirProbeTimeout("0"), std::chrono::seconds(5));
  EXPECT_EQ(WorkdirProbeTimeout("-1s"), std::chrono::seconds(5));
  EXPECT_EQ(WorkdirProbeTimeout("soon"), std::chrono::seconds(5));
  EXPECT_EQ(WorkdirProbeTimeout("800ms"), std::chrono::milliseconds(800));

  // The path lies below the given home's Desktop, which selects the macOS advice; 5003 ms must
  // print as 5.003s.
  WorkdirProbe hung{"/Users/me/Desktop/proj", "timeout", std::chrono::milliseconds(5003), {}};
  std::string desk = WorkdirProbeError(hung, "/Users/me", "vantrel").message();
  EXPECT_EQ(desk.rfind("碰不到工作目录，等了 5.003s 没有回应：/Users/me/Desktop/proj\n", 0), 0u);
  EXPECT_NE(desk.find("  这个目录在 macOS 的桌面文件夹（Desktop）下，需要单独授权。\n"), std::string::npos);
  EXPECT_NE(desk.find("  开完重装一次常驻：vantrel daemon install --force\n"), std::string::npos);
  // Outside the home folder the same timeout gets the general advice.
  hung.path = "/srv/proj";
  std::string plain = WorkdirProbeError(hung, "/Users/me", "vantrel").message();
  EXPECT_NE(plain.find("  这多半是权限或者网络盘的问题。目录换到本地非受保护位置试试：\n  vantrel workspace relocate <新路径>"),
            std::string::npos);
  // The folder itself matches, not only paths below it.
  EXPECT_EQ(ProtectedFolderLabel("/Users/me/Documents", "/Users/me"), "文稿文件夹（Documents）");
  // A name that merely starts with "Downloads" gets no label, nor does a path with backslashes,
  // since the comparison is built with "/". An empty home matches nothing.
  EXPECT_EQ(ProtectedFolderLabel("/Users/me/Downloadsx", "/Users/me"), "");
  EXPECT_EQ(ProtectedFolderLabel("C:\\Users\\me\\Desktop", "C:\\Users\\me"), "");
  EXPECT_EQ(ProtectedFolderLabel("/Users/me/Desktop", ""), "");
}

}  // namespace
}  // namespace executor
