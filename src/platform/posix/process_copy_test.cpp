/*
 * Runs closures in copies of the test process and checks what comes back. RunInCopy hands over a
 * finished run, while StartCopy gives a handle whose owner asks for the report, kills, waits or
 * lets it go out of scope. The closures answer through the report string and their return value,
 * and the assertions stand in the parent. The cases go from success and failure to a kill, a
 * lingering copy and changed limits, mask and user.
 */
#include "platform/process_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/liveness.h"
#include "platform/paths.h"

namespace platform {
namespace {

TEST(ProcessCopy, RunsTheWorkApartAndBringsItsReportBack) {
  std::vector<char> ballast(8 << 20, 1);  // the copy sees this process's memory as it is
  int touched = 0;
  const auto before = std::chrono::steady_clock::now();
  // The references captured here lead to the copy's own memory once it runs, so only the report
  // carries a result back to the parent.
  auto run = RunInCopy([&](std::string& report) {
    ++touched;
    std::vector<char> more(16 << 20, 2);
    // Both vectors go into the sum: 8388608 bytes of ballast plus the last element of more, 2,
    // makes 8388610, then a blank and the copy's pid.
    report = std::to_string(ballast.size() + static_cast<std::size_t>(more.back())) + " " +
             std::to_string(CurrentPid());
    return true;
  });
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->status.ok());
  EXPECT_EQ(touched, 0) << "the copy changed this process's memory";
  EXPECT_EQ(run->report.substr(0, run->report.find(' ')), std::to_string(ballast.size() + 2));
  EXPECT_NE(run->report.substr(run->report.find(' ') + 1), std::to_string(CurrentPid()));  // a process of its own
  EXPECT_LE(before, run->asked);
  EXPECT_LE(run->asked, run->returned);
  // Filling more with twos writes to its whole 16 MiB, which is 16384 KiB, so the peak cannot be
  // lower.
  EXPECT_GE(run->usage.peak_resident_kib, 16 * 1024);  // the copy's own peak, with what it touched
  EXPECT_EQ(run->Text().value_or("?"), run->report);

  auto failed = RunInCopy([](std::string& report) {
    report = "no";
    return false;
  });
  ASSERT_TRUE(failed.ok());
  // Work that returns false ends the copy with code 1, yet its report still arrives and becomes
  // part of the error from Text().
  EXPECT_EQ(failed->status.code, 1);
  EXPECT_EQ(failed->report, "no");
  ASSERT_FALSE(failed->Text().ok());
  EXPECT_EQ(failed->Text().error().message(), "the copy's work failed: no");
}

TEST(ProcessCopy, AKilledCopyEndsBySignalWithoutAReport) {
  auto copy = StartCopy([](std::string& report) {
    // The loop has no way out, so the kill is what ends this copy and the report below is not
    // reached.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    report = "never";
    return true;
  });
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_GT((*copy)->pid(), 0);
  (*copy)->Kill();
  auto run = (*copy)->Wait();
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->status.signal, 9);
  EXPECT_EQ(run->report, "");
  ASSERT_FALSE(run->Text().ok());
  EXPECT_EQ(run->Text().error().message(), "the copy was ended by signal 9");
  EXPECT_FALSE((*copy)->Report().ok());
  EXPECT_EQ((*copy)->Wait()->status.signal, 9) << "a second wait gives the same end";
}

// A lingering copy hands its report back and stays alive until killed;
// destroying it ends it.
TEST(ProcessCopy, ALingeringCopyStaysUntilKilled) {
  CopyOptions stay;
  stay.linger = true;
  // Kept outside the block because the handle is gone by the time the pid is checked again.
  Pid pid = 0;
  {
    auto copy = StartCopy(
        [](std::string& report) {
          report = "holding";
          return true;
        },
        stay);
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    pid = (*copy)->pid();
    // Report is asked here instead of Wait: the copy has handed over its text but has not ended.
    auto said = (*copy)->Report();
    ASSERT_TRUE(said.ok()) << said.error().message();
    EXPECT_EQ(*said, "holding");
    // Gives a copy that does not linger time to exit, so that finding it alive means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ProcessAlive(pid));
  }
  EXPECT_FALSE(ProcessAlive(pid)) << "the copy outlived its owner";

  // Failed work does not linger.
  auto failed = StartCopy([](std::string&) { return false; }, stay);
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE((*failed)->Report().ok());
  // This wait returns without a kill, although the options ask for lingering.
  EXPECT_EQ((*failed)->Wait()->status.code, 1);
}

TEST(ProcessCopy, OptionsAreAppliedBeforeTheWork) {
  auto dir = MakeTempDir(TempDir(), "vt-copy-");
  ASSERT_TRUE(dir.ok());
  const std::string path = *dir + "/f";
  CopyOptions limited;
  limited.file_size_limit = 10;
  // With no bits masked the folder below gets the full 0777; a mask of 022 would leave 0755.
  limited.file_creation_mask = 0;
  auto run = RunInCopy(
      [&](std::string& report) {
        std::ofstream out(path, std::ios::binary);
        // The flush pushes the 100 bytes at the 10 byte limit now, so that good() already knows of
        // the failed write. The copy has to survive that write to report it, though the default
        // action of SIGXFSZ would end it.
        out << std::string(100, 'x') << std::flush;
        report = out.good() ? "written" : "failed";
        // Success depends on the folder alone, so the run counts as good and Text() gives the word
        // "failed" as an ordinary report.
        return MakeDir(*dir + "/d", 0777).ok();
      },
      limited);
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->Text().value_or("?"), "failed");
  EXPECT_LE(std::filesystem::file_size(path), 10u);
  EXPECT_EQ(StatPath(*dir + "/d")->mode & 0777, 0777u) << "the mask of the copy, not of this process";

  // Another user: the superuser becomes an ordinary one; anyone else is
  // refused the switch to the superuser.
  const bool root = RunningAsSuperuser();
  CopyOptions other;
  other.group_id = root ? 65534 : 0;
  other.user_id = root ? 65534 : 0;
  auto switched = RunInCopy(
      [](std::string& report) {
        report = std::to_string(CurrentUserId());
        return true;
      },
      other);
  ASSERT_TRUE(switched.ok());
  if (root) {
    EXPECT_EQ(switched->Text().value_or("?"), "65534");
  } else {
    // Refused options have a code of their own, which tells them apart from work that returned
    // false and ended with 1.
    EXPECT_EQ(switched->status.code, CopyRun::kOptionsFailed);
    EXPECT_EQ(switched->Text().error().message(), "the copy could not apply its options");
  }
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace platform
