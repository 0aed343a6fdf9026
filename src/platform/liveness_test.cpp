/*
 * Checks the liveness calls against real processes, the test's own and a child seen first as a
 * zombie and then reaped, while the Windows verdicts and the stat parser get fixed input. The
 * tests share no state, but steps inside the child test must keep their order, since Wait ends the
 * zombie stage.
 */
#include "platform/liveness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/posix/procfs.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Liveness, OwnProcessIsAliveWithItsIdentity) {
  Pid self = ::getpid();
  Liveness l = ProcessLiveness(self);
  EXPECT_TRUE(l.alive) << l.detail;
  std::string ident = ProcessStartIdentity(self);
  ASSERT_FALSE(ident.empty());
  EXPECT_NE(ident.find('@'), std::string::npos);  // carries the boot id
  EXPECT_EQ(ProcessStartIdentity(self), ident);  // stable
  EXPECT_TRUE(SameProcess(self, ident));
  EXPECT_FALSE(SameProcess(self, ""));
  // Same pid, another start time: not the same process.
  std::string forged = "1" + ident;
  // Putting "1" in front turns ticks 4242 into 14242 and leaves the boot id alone, so only the
  // start time can cause the mismatch.
  EXPECT_FALSE(SameProcess(self, forged));
  // Same start time, another boot.
  std::string other_boot = ident.substr(0, ident.find('@') + 1) + "00000000-0000-0000-0000-000000000000";
  // The + 1 keeps the '@' itself, so the ticks still match and only the boot id differs.
  EXPECT_FALSE(SameProcess(self, other_boot));
}

TEST(Liveness, ExitedChildIsNotAliveEvenBeforeItIsReaped) {
  ProcessSpec s;
  s.program = "/bin/true";
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok());
  Pid pid = (*p)->pid();
  std::string ident = ProcessStartIdentity(pid);
  // Give it time to exit; it is a zombie until Wait reaps it.
  for (int i = 0; i < 3000 && ProcessAlive(pid); ++i) std::this_thread::sleep_for(10ms);
  // The loop above ends once the child has exited, or after 3000 waits of 10 ms, about 30 seconds.
  Liveness zombie = ProcessLiveness(pid);
  EXPECT_FALSE(zombie.alive) << zombie.detail;
  // The unreaped child still holds its pid, so matching the identity is not enough: the process
  // must also be running.
  EXPECT_FALSE(SameProcess(pid, ident));
  ASSERT_TRUE((*p)->Wait().ok());
  // Wait has freed the pid. The checks below count on the system not giving it to a new process in
  // the meantime.
  Liveness gone = ProcessLiveness(pid);
  EXPECT_FALSE(gone.alive);
  EXPECT_FALSE(gone.detail.empty());
  EXPECT_EQ(ProcessStartIdentity(pid), "");
}

TEST(Liveness, InvalidPids) {
  for (Pid pid : {Pid{0}, Pid{-1}}) {
    Liveness l = ProcessLiveness(pid);
    EXPECT_FALSE(l.alive);
    EXPECT_EQ(l.detail, "锁文件里的 pid 不合法");
    EXPECT_EQ(ProcessStartIdentity(pid), "");
    EXPECT_FALSE(ProcessCpuTime(pid).has_value());
  }
}

TEST(Liveness, CpuTimeMovesWhileComputing) {
  auto before = ProcessCpuTime(::getpid());
  ASSERT_TRUE(before.has_value());
  auto end = std::chrono::steady_clock::now() + 300ms;
  // volatile keeps the compiler from dropping the loop, which must really burn CPU for the second
  // reading to be higher.
  volatile unsigned long spin = 0;
  while (std::chrono::steady_clock::now() < end) spin = spin + 1;
  auto after = ProcessCpuTime(::getpid());
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, *before);
}

TEST(Liveness, WindowsOpenFailuresAreJudgedByErrorNumber) {
  struct Case {
    std::uint32_t code;
    bool alive;
    std::string detail;
  } cases[] = {
      {0, true, "OpenProcess 没失败，不该走到这条路上 —— 保守当它还活着"},
      {5, true, "OpenProcess 回 ACCESS_DENIED —— 进程在，只是问不到它（保守当它还活着）"},
      {87, false,
       "Windows 上没有这个 pid 了（OpenProcess 回 ERROR_INVALID_PARAMETER，它的含义就是「查无此进程」，不是参数写错了）"},
      {6, false, "OpenProcess 失败：The handle is invalid"},
  };
  for (const auto& c : cases) {
    // Each case passes the same text, yet only code 6 may show it in its detail.
    Liveness l = ClassifyOpenProcessFailure(c.code, "The handle is invalid");
    EXPECT_EQ(l.alive, c.alive) << c.code;
    EXPECT_EQ(l.detail, c.detail);
  }
}

TEST(ProcStat, NameWithBlanksAndParentheses) {
  // Fields counted after the last ')': state S, ppid 7, pgid 8, session 9,
  // utime 11, stime 12, start time 4242.
  std::string text =
      "123 (a) b (c)) S 7 8 9 0 -1 4194304 0 0 0 0 11 12 0 0 20 0 1 0 4242 1000 10 "
      "18446744073709551615\n";
  // The name here is "a) b (c)". Cutting at the first ')' would take "b" for the state and shift
  // every later field.
  auto st = procfs::ParseStat(text);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pid, 123);
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 7);
  EXPECT_EQ(st->pgid, 8);
  EXPECT_EQ(st->session, 9);
  EXPECT_EQ(st->utime, 11u);
  EXPECT_EQ(st->stime, 12u);
  EXPECT_EQ(st->start_ticks, 4242u);
  // The name is closed properly, but the fields stop long before the start time, so there is no
  // partial result.
  EXPECT_FALSE(procfs::ParseStat("123 (short) S 1 2").has_value());
  EXPECT_FALSE(procfs::ParseStat("garbage").has_value());
}

}  // namespace
}  // namespace platform
