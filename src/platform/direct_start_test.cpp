/*
 * Starts real shell children with StartDirect and checks what the parent gets back: output, exit
 * status, resource use, the effect of signals, and the error kinds of refused starts. Tests that
 * need a child's output take the piped stream from the handle and read it before they wait. The
 * last two tests compare process-wide counters before and after some work, because other tests in
 * the same process have already added to them.
 */
#include "platform/direct_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "platform/process_signal.h"
#include "platform/resource_usage.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so it shows up as a mismatch in the
// comparison.
std::string FileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

ProcessSpec Shell(const std::string& script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", script};
  return s;
}

// ReadLine strips both "\r\n" and "\n", still returns a last line that no newline ends, and only
// then reports "eof".
TEST(DirectStart, LinesReadOneByOne) {
  ProcessSpec s = Shell("printf 'one\\r\\ntwo\\nlast'");
  s.out = Stdio::Pipe();
  auto p = StartDirect(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto lines = (*p)->TakeStdout();
  EXPECT_EQ(ReadLine(*lines).value_or("?"), "one");
  EXPECT_EQ(ReadLine(*lines).value_or("?"), "two");
  EXPECT_EQ(ReadLine(*lines).value_or("?"), "last");
  EXPECT_EQ(ReadLine(*lines).error().kind(), "eof");
  ASSERT_TRUE((*p)->Wait().ok());
}

TEST(DirectStart, StandardStreams) {
  ProcessSpec s = Shell("read line; echo \"got $line\"; echo oops >&2; exit 3");
  s.in = Stdio::Pipe();
  s.out = Stdio::Pipe();
  s.err = Stdio::Pipe();
  auto p = StartDirect(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto in = (*p)->TakeStdin();
  ASSERT_TRUE(in->Write("hello\n").ok());
  in->Close();
  // Reading stdout to its end before stderr works because the child writes only a few bytes to
  // stderr. A child that filled that pipe first would block, and this read would never end.
  auto out = ReadAll(*(*p)->TakeStdout());
  auto err = ReadAll(*(*p)->TakeStderr());
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*out, "got hello\n");
  EXPECT_EQ(*err, "oops\n");
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ((*p)->Wait()->code, 3);  // the same answer again
  ASSERT_TRUE((*p)->Usage().has_value());
  // Starting a shell always touches new pages, so zero would mean that the record was not filled
  // in.
  EXPECT_GT((*p)->Usage()->minor_faults, 0);
}

TEST(DirectStart, FolderEnvironmentAndFileOutput) {
  auto dir = MakeTempDir(TempDir(), "direct-");
  ASSERT_TRUE(dir.ok());
  ProcessSpec s = Shell("pwd; echo \"$ONLY\"; echo err >&2");
  s.dir = *dir;
  // ONLY is given twice on purpose: the later value has to win, hence "two" in the expected text.
  s.env = std::vector<std::string>{"ONLY=one", "ONLY=two", "PATH=/usr/bin:/bin"};
  s.out = Stdio::File(*dir + "/out");
  // Both streams end up in this one file, and the expected text needs the error line after the
  // output, with neither overwriting the other.
  s.err = Stdio::SameAsStdout();
  auto p = StartDirect(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_TRUE((*p)->Wait()->ok());
  // pwd can print the path with links resolved, for instance where the temporary folder is reached
  // through a link, so the real path is expected.
  auto real = RealPath(*dir);
  EXPECT_EQ(FileText(*dir + "/out"), *real + "\ntwo\nerr\n");
  std::filesystem::remove_all(*dir);
}

TEST(DirectStart, SignalsEndTheChildAndWaitForGivesUpInTime) {
  // With exec, sleep takes the shell's place, so the signal reaches it directly and no grandchild
  // is left behind.
  auto p = StartDirect(Shell("exec sleep 30"));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE((*p)->Usage().has_value());
  // Running out of time is not an error: the result is ok and holds an empty value, and the child
  // can be waited for again.
  auto early = (*p)->WaitFor(50ms);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(SignalProcess((*p)->pid(), ProcessSignal::kTerminate).ok());
  auto st = (*p)->WaitFor(10s);
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_TRUE((*st)->signaled());
  EXPECT_EQ((*st)->ToString(), "signal: terminated");
  // Gone and reaped: nothing left to signal.
  EXPECT_EQ(SignalProcess((*p)->pid(), ProcessSignal::kKill).kind(), "not_found");
  // To the POSIX kill call, pid 0 means the caller's whole process group, this test included, so
  // it has to be refused.
  EXPECT_EQ(SignalProcess(0, ProcessSignal::kKill).kind(), "invalid");
}

TEST(DirectStart, AGroupOfItsOwnIsReachedWhole) {
  // The shell prints the pid of its background sleep. A non-interactive shell keeps such a job in
  // its own process group, which is why one group signal reaches both.
  ProcessSpec s = Shell("sleep 30 & echo $!; wait");
  s.out = Stdio::Pipe();
  auto p = StartDirect(s, DirectOptions{.own_group = true});
  ASSERT_TRUE(p.ok());
  auto out = (*p)->TakeStdout();
  // If no line arrives, the "0" makes the next assertion fail instead of signalling a made-up pid.
  const Pid sleeper = std::stoll(ReadLine(*out).value_or("0"));
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(SignalProcessGroup((*p)->pid(), ProcessSignal::kTerminate).ok());
  auto st = (*p)->WaitFor(10s);
  ASSERT_TRUE(st.ok() && st->has_value());
  // The shell's own child got it too.
  for (int i = 0; i < 500 && ProcessAlive(sleeper); ++i) std::this_thread::sleep_for(10ms);
  // The sleeper is a grandchild that cannot be waited for here, so the loop above polls for up to
  // 5 seconds (500 times 10 ms).
  EXPECT_FALSE(ProcessAlive(sleeper));
}

TEST(DirectStart, KillTreeEndsAChildThatIgnoresTheRequest) {
  // The ignored SIGTERM is passed on to each sleep too. The sleeps are short so that one outliving
  // the killed shell ends within a second.
  ProcessSpec s = Shell("trap '' TERM; echo ready; while :; do sleep 1; done");
  s.out = Stdio::Pipe();
  auto p = StartDirect(s);
  ASSERT_TRUE(p.ok());
  auto out = (*p)->TakeStdout();
  // Without this read, SIGTERM could arrive before the trap and the status would be "terminated"
  // instead of "killed".
  ASSERT_EQ(ReadLine(*out).value_or(""), "ready");  // the trap is set
  (*p)->KillTree(100ms);
  auto st = (*p)->WaitFor(10s);
  ASSERT_TRUE(st.ok() && st->has_value());
  EXPECT_EQ((*st)->ToString(), "signal: killed");
}

TEST(DirectStart, RefusedStarts) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    const char* kind;
  };
  ProcessSpec steps = Shell("true");
  steps.detached = true;
  ProcessSpec owned = Shell("true");
  owned.owned_folder = "/tmp/x";
  ProcessSpec to_stdout = Shell("true");
  // The setting makes sense for stderr only; on stdout it would refer to itself.
  to_stdout.out = Stdio::SameAsStdout();
  ProcessSpec missing;
  missing.program = "/nonexistent/program";
  ProcessSpec no_dir = Shell("true");
  no_dir.dir = "/nonexistent/folder";
  ProcessSpec not_found_on_path;
  // A name without a slash goes through the PATH lookup, unlike the absolute path above.
  not_found_on_path.program = "no-such-program-here";
  const Case cases[] = {
      {"detached", steps, "invalid"},       {"owned folder", owned, "invalid"},
      {"stdout to stdout", to_stdout, "invalid"}, {"missing program", missing, "not_found"},
      {"missing folder", no_dir, "not_found"},    {"not on PATH", not_found_on_path, "not_found"},
  };
  for (const Case& c : cases) {
    auto p = StartDirect(c.spec);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().kind(), c.kind) << c.name << ": " << p.error().message();
  }
}

TEST(ResourceUsage, ChildrenCpuCountsOnceTheChildIsWaitedFor) {
  const ChildrenUsage before = WaitedChildrenUsage().value();
  // The many additions make the child use enough processor time to show as a difference.
  auto p = StartDirect(Shell("i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done"));
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->Wait()->ok());
  const ChildrenUsage after = WaitedChildrenUsage().value();
  EXPECT_GT(after.cpu_seconds, before.cpu_seconds);
  EXPECT_GT(after.minor_faults, before.minor_faults);
  EXPECT_GT(after.peak_resident_kib, 0);
  EXPECT_GT(PeakResidentKiB(), 0);
  EXPECT_GT(ProcessResidentKiB(CurrentPid()).value_or(0), 0);
  EXPECT_FALSE(ProcessResidentKiB((*p)->pid()).has_value());  // reaped
  const double cpu = ProcessCpuSeconds();
  // volatile keeps the compiler from dropping the loop, which would leave no time to measure.
  volatile double x = 0;
  for (int i = 0; i < 20000000; ++i) x = x + 1;
  EXPECT_GT(ProcessCpuSeconds(), cpu);
}

// What the heap handed out grows by what is held, small blocks and large
// ones alike; page faults count minor ones too.
TEST(ResourceUsage, HeapInUseAndPageFaults) {
  const long faults = PageFaults();
  EXPECT_GE(faults, MinorPageFaults());
  const auto before = HeapBytesInUse();
  if (!before) GTEST_SKIP() << "this allocator does not tell what it handed out";
  std::vector<std::unique_ptr<char[]>> small;
  for (int i = 0; i < 1024; ++i) small.push_back(std::make_unique<char[]>(1024));
  auto large = std::make_unique<char[]>(8 << 20);
  large[0] = 1;
  // 1024 blocks of 1024 bytes make 1 MiB and the large block 8 MiB, hence 9 << 20. The blocks must
  // still be held when this is read.
  EXPECT_GE(*HeapBytesInUse(), *before + (9 << 20));
  EXPECT_GT(PageFaults(), faults);
}

}  // namespace
}  // namespace platform
