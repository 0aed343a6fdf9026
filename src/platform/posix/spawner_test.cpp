#include "platform/spawner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/liveness.h"
#include "platform/posix/procfs.h"
#include "platform/posix/spawner.h"
#include "platform/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Every start of this test program goes through the spawner (made here,
// before anything runs a thread), so the process tests run on it; the
// fork of a whole process stays covered by the other layers' tests and by
// the starts the spawner cannot carry.
const bool kSpawnerOn = [] { return StartSpawner().ok(); }();

ProcessSpec Sh(std::string script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}

std::string Comm(Pid pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// The name of the keeper of a running child (its parent).
std::string KeeperName(Pid child) {
  auto st = procfs::ReadStat(child);
  return st ? Comm(st->ppid) : "";
}

// Waits until `pid` (a child of this process) has exited, leaving it
// unreaped.
bool ExitedWithin(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

int Threads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += !e.path().empty();
  return n;
}

// A spawner is made only while one thread runs: true when that holds (as
// when each test runs in a process of its own).
bool OneThread() { return Threads() == 1; }

TEST(Spawner, MakesTheKeepersWhileRunning) {
  ASSERT_TRUE(kSpawnerOn);
  ASSERT_TRUE(SpawnerRunning());
  auto p = StartProcess(Sh("exec sleep 30"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(KeeperName((*p)->pid()), "vt-keeper");
  // The keeper is this process's own child, not the spawner's.
  auto child = procfs::ReadStat((*p)->pid());
  ASSERT_TRUE(child.has_value());
  auto keeper = procfs::ReadStat(child->ppid);
  ASSERT_TRUE(keeper.has_value());
  EXPECT_EQ(keeper->ppid, ::getpid());
  (*p)->KillTree(100ms);
  EXPECT_TRUE((*p)->Wait().ok());
}

TEST(Spawner, OnlyTheGivenDescriptorsReachTheChild) {
  ASSERT_TRUE(SpawnerRunning());
  // Descriptors of this process, one of them inheritable: none reaches the
  // child, whose streams are exactly what the start gave it.
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  const int high = ::fcntl(stray[1], F_DUPFD, 200);
  ASSERT_GE(high, 200);
  char tmpl[] = "/tmp/vt-spawner-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/in") << "from the file\n";
  ProcessSpec s = Sh("read line; echo \"$line\"; echo err >&2; ls /proc/self/fd | sort -n | tr '\\n' ' '");
  s.in = Stdio::File(dir + "/in");
  s.out = Stdio::Pipe();
  s.err = Stdio::SameAsStdout();
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto pipe = (*p)->TakeStdout();
  auto out = ReadAll(*pipe);
  ASSERT_TRUE(out.ok());
  // ls lists its own directory descriptor (3) beside the streams.
  EXPECT_EQ(*out, "from the file\nerr\n0 1 2 3 ");
  EXPECT_TRUE((*p)->Wait().ok());
  // Neither the spawner nor a keeper kept a copy of the child's output
  // pipe (its end was read) nor of this process's stray pipe.
  ::close(stray[1]);
  ::close(high);
  char b;
  EXPECT_EQ(::read(stray[0], &b, 1), 0);
  ::close(stray[0]);
  std::filesystem::remove_all(dir);
}

TEST(Spawner, ReportsExitCodesAndSignals) {
  ASSERT_TRUE(SpawnerRunning());
  struct Case {
    const char* script;
    int code, signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const Case& c : cases) {
    auto p = StartProcess(Sh(c.script));
    ASSERT_TRUE(p.ok()) << c.script;
    auto st = (*p)->Wait();
    ASSERT_TRUE(st.ok()) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
  }
  // Start errors as from a fork.
  ProcessSpec missing;
  missing.program = "/no/such/program";
  EXPECT_EQ(StartProcess(missing).error().kind(), "not_found");
  ProcessSpec bad_dir = Sh("true");
  bad_dir.dir = "/no/such/folder";
  auto r = StartProcess(bad_dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), "not_found");
  EXPECT_NE(r.error().message().find("chdir /no/such/folder"), std::string::npos) << r.error().message();
}

TEST(Spawner, StopsTheWholeTree) {
  ASSERT_TRUE(SpawnerRunning());
  // A grandchild in the group, one that left it, one that ignores SIGTERM.
  auto p = StartProcess([] {
    ProcessSpec s = Sh(
        "sleep 60 & a=$!; setsid sleep 60 & b=$!; sh -c 'trap \"\" TERM; while :; do sleep 1; done' & c=$!; "
        "echo $a $b $c; wait");
    s.out = Stdio::Pipe();
    return s;
  }());
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto out = (*p)->TakeStdout();
  std::string line;
  char ch;
  while (out->Read(&ch, 1).ok() && ch != '\n') line += ch;
  std::istringstream in(line);
  std::vector<Pid> kids;
  for (Pid pid; in >> pid;) kids.push_back(pid);
  ASSERT_EQ(kids.size(), 3u) << line;
  (*p)->KillTree(200ms);
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->signaled());
  for (Pid pid : kids) EXPECT_FALSE(ProcessAlive(pid)) << pid;
}

TEST(Spawner, CarriesStartsOfManyThreadsAtOnce) {
  ASSERT_TRUE(SpawnerRunning());
  // A busy owner: threads that start children at once, and threads that
  // keep writing memory meanwhile.
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 4; ++i) {
    busy.emplace_back([&] {
      while (!stop) {
        std::vector<char> v(1 << 20, 'x');
        std::this_thread::yield();
      }
    });
  }
  // Starts that fail beside them: each reports its own error while other
  // keepers run.
  ProcessSpec missing;
  missing.program = "/no/such/program";
  ProcessSpec no_dir = Sh("true");
  no_dir.dir = "/no/such/folder";
  std::atomic<int> good{0}, failed_right{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 8; ++t) {
    starters.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        const std::string want = std::to_string(t) + "-" + std::to_string(k);
        auto out = RunAndCapture(Sh("echo " + want + "; exit " + std::to_string(k)));
        if (out.ok() && out->out == want + "\n" && out->status.code == k) ++good;
        auto bad = StartProcess(t % 2 == 0 ? missing : no_dir);
        if (!bad.ok() && bad.error().kind() == "not_found") ++failed_right;
      }
    });
  }
  for (auto& t : starters) t.join();
  stop = true;
  for (auto& t : busy) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(failed_right.load(), 40);
  EXPECT_TRUE(SpawnerRunning());
}

// A step with code of its own: the spawner cannot run it.
class CodeStep final : public ChildStep {
 public:
  int Apply() const noexcept override { return 0; }
  const char* Name() const noexcept override { return "code step"; }
};

TEST(Spawner, AStepWithCodeOfItsOwnForksThisProcess) {
  ASSERT_TRUE(SpawnerRunning());
  ProcessSpec s = Sh("exec sleep 30");
  s.child_steps.push_back(std::make_shared<CodeStep>());
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(KeeperName((*p)->pid()), Comm(::getpid()));
  (*p)->KillTree(100ms);
  EXPECT_TRUE((*p)->Wait().ok());
  EXPECT_TRUE(SpawnerRunning());
}

TEST(Spawner, AKeeperToldToEndStopsItsTree) {
  ASSERT_TRUE(SpawnerRunning());
  // A keeper made by the spawner, and one forked from this process (a step
  // with code of its own): SIGTERM to the keeper ends the child and what it
  // started, and the keeper still reports the exit.
  for (bool forked : {false, true}) {
    ProcessSpec s = Sh("sleep 60 & echo $!; wait");
    s.out = Stdio::Pipe();
    if (forked) s.child_steps.push_back(std::make_shared<CodeStep>());
    auto p = StartProcess(s);
    ASSERT_TRUE(p.ok()) << p.error().message();
    auto out = (*p)->TakeStdout();
    std::string line;
    char ch;
    while (out->Read(&ch, 1).ok() && ch != '\n') line += ch;
    const Pid grandchild = std::atoi(line.c_str());
    ASSERT_GT(grandchild, 0) << line;
    auto child = procfs::ReadStat((*p)->pid());
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(Comm(child->ppid), forked ? Comm(::getpid()) : "vt-keeper");
    ASSERT_EQ(::kill(static_cast<pid_t>(child->ppid), SIGTERM), 0);
    auto st = (*p)->WaitFor(30s);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(st->has_value()) << "forked " << forked;
    EXPECT_EQ((*st)->signal, SIGTERM) << "forked " << forked;
    EXPECT_FALSE(ProcessAlive(grandchild)) << grandchild;
  }
}

// The spawner's address space in bytes (keepers run in it).
std::size_t SpawnerVmSize() {
  std::ifstream status("/proc/" + std::to_string(spawner::Pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    unsigned long kb = 0;
    if (std::sscanf(line.c_str(), "VmSize: %lu kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

TEST(Spawner, WhatAKilledKeeperLeftIsGivenBack) {
  ASSERT_TRUE(SpawnerRunning());
  // A stopping keeper maps 5 MiB for its scans; 4 MiB tells it apart from a
  // slot (half a MiB).
  constexpr std::size_t kScan = 4u << 20;
  const std::size_t before = SpawnerVmSize();
  ASSERT_GT(before, 0u);
  // A child that ignores SIGTERM, stopped with a long grace: its keeper
  // maps the scan memory and waits. Then the keeper is killed.
  auto p = StartProcess([] {
    ProcessSpec s = Sh("trap '' TERM; echo up; while :; do sleep 1; done");
    s.out = Stdio::Pipe();
    return s;
  }());
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto up = (*p)->TakeStdout();
  char c = 0;
  ASSERT_TRUE(up->Read(&c, 1).ok());  // SIGTERM is ignored from here on
  const Pid child = (*p)->pid();
  auto st = procfs::ReadStat(child);
  ASSERT_TRUE(st.has_value());
  const pid_t keeper = static_cast<pid_t>(st->ppid);
  std::thread stopper([&] { (*p)->KillTree(60s); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (SpawnerVmSize() < before + kScan && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t stopping = SpawnerVmSize();
  EXPECT_GE(stopping, before + kScan);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  stopper.join();
  // Its tree came to this process (the subreaper): end it here.
  ::kill(-static_cast<pid_t>(child), SIGKILL);
  for (int i = 0; i < 3000 && ::waitpid(static_cast<pid_t>(child), nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ReapOrphans();
  // The next start takes a slot and gives back what the killed keeper left;
  // starts go on through the spawner.
  for (int i = 0; i < 3; ++i) {
    auto out = RunAndCapture(Sh("echo fine"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->out, "fine\n");
  }
  EXPECT_LE(SpawnerVmSize() + kScan, stopping);
  EXPECT_TRUE(SpawnerRunning());
}

// A program whose exec hangs for as long as the test wants: this process
// holds a write lease on its file, and the exec's open of it waits for the
// lease to be given up (as an exec of a file on a network mount that no
// longer answers waits for the server).
class HangingProgram {
 public:
  HangingProgram() {
    char tmpl[] = "/tmp/vt-hang-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    path = dir_ + "/prog";
    marker = dir_ + "/ran";
    std::ofstream(path) << "#!/bin/sh\necho ran\n: > " + marker + "\n";
    ::chmod(path.c_str(), 0755);
    // Breaking the lease sends SIGIO to its holder.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ign, &old_io_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) why = std::strerror(errno);
  }
  ~HangingProgram() {
    Release();
    ::sigaction(SIGIO, &old_io_, nullptr);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return fd_ >= 0 && why.empty(); }
  // Whether an exec waits on the file now (the lease is being broken).
  bool ExecWaiting() const { return ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path, marker, why;

 private:
  std::string dir_;
  int fd_ = -1;
  struct sigaction old_io_ {};
};

// Processes below this one, the spawner and its descendants aside.
std::vector<Pid> Descendants() {
  const Pid self = ::getpid();
  const Pid spawner = spawner::Pid();
  std::set<Pid> in{self};
  auto all = procfs::Snapshot();
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& st : all) {
      if (st.pid != spawner && !in.count(st.pid) && in.count(st.ppid) && st.state != 'Z') {
        in.insert(st.pid);
        grew = true;
      }
    }
  }
  in.erase(self);
  return {in.begin(), in.end()};
}

TEST(Spawner, AStartHangingInItsExecHoldsUpNoOther) {
  ASSERT_TRUE(SpawnerRunning());
  HangingProgram hang;
  if (!hang.ok()) GTEST_SKIP() << "no file lease here: " << hang.why;
  ProcessSpec s;
  s.program = hang.path;
  std::atomic<bool> returned{false};
  base::Result<Output> stuck = base::Error::New("not run");
  std::thread t([&] {
    stuck = RunAndCapture(s);
    returned = true;
  });
  const auto by = std::chrono::steady_clock::now() + 30s;
  while (!hang.ExecWaiting() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(hang.ExecWaiting());
  // Meanwhile other starts go through the spawner as ever.
  for (int i = 0; i < 5; ++i) {
    auto out = RunAndCapture(Sh("echo " + std::to_string(i)));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->out, std::to_string(i) + "\n");
  }
  auto p = StartProcess(Sh("exec sleep 30"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(KeeperName((*p)->pid()), "vt-keeper");
  (*p)->KillTree(100ms);
  (void)(*p)->Wait();
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(SpawnerRunning());
  // Once the file answers, the waiting start runs its program.
  hang.Release();
  t.join();
  ASSERT_TRUE(stuck.ok()) << stuck.error().message();
  EXPECT_EQ(stuck->out, "ran\n");
  EXPECT_TRUE(SpawnerRunning());
}

TEST(Spawner, AStartThatDoesNotExecInTimeFailsAndLeavesNothing) {
  ASSERT_TRUE(SpawnerRunning());
  // Through the spawner, and from a keeper forked here (a step with code).
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "forked keeper" : "spawner's keeper");
    HangingProgram hang;
    if (!hang.ok()) GTEST_SKIP() << "no file lease here: " << hang.why;
    ProcessSpec s;
    s.program = hang.path;
    s.start_timeout = 300ms;
    if (forked) s.child_steps.push_back(std::make_shared<CodeStep>());
    auto p = StartProcess(s);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), "timeout") << p.error().message();
    EXPECT_NE(p.error().message().find("did not start"), std::string::npos) << p.error().message();
    // The hanging child was stopped with its keeper, before the file
    // answered: the program never runs.
    const auto by = std::chrono::steady_clock::now() + 30s;
    while (!Descendants().empty() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(Descendants().empty());
    hang.Release();
    EXPECT_FALSE(std::filesystem::exists(hang.marker));
    auto out = RunAndCapture(Sh("echo after"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->out, "after\n");
  }
  EXPECT_TRUE(SpawnerRunning());
}

TEST(Spawner, KeepersTakeTheUmaskAndLimitsOnceToldOfAChange) {
  ASSERT_TRUE(SpawnerRunning());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit lower = old;
  lower.rlim_cur = std::min<rlim_t>(old.rlim_cur, 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  const mode_t old_mask = ::umask(027);
  NoteProcessSettingsChanged();
  auto out = RunAndCapture(Sh("ulimit -n; umask"));
  ::umask(old_mask);
  ::setrlimit(RLIMIT_NOFILE, &old);
  NoteProcessSettingsChanged();
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, std::to_string(lower.rlim_cur) + "\n0027\n");
  auto back = RunAndCapture(Sh("umask"));
  ASSERT_TRUE(back.ok());
  char want[8];
  std::snprintf(want, sizeof want, "%04o\n", static_cast<unsigned>(old_mask));
  EXPECT_EQ(back->out, want);
}

TEST(Spawner, ADeadSpawnerFallsBackToForkingOnce) {
  if (!OneThread()) GTEST_SKIP() << "an earlier test left a thread running";
  StopSpawner();
  EXPECT_FALSE(SpawnerRunning());
  std::vector<std::string> notices;
  std::mutex mu;
  ASSERT_TRUE(StartSpawner([&](const std::string& line) {
                std::lock_guard<std::mutex> lock(mu);
                notices.push_back(line);
              }).ok());
  const pid_t spawner = spawner::Pid();
  ASSERT_GT(spawner, 0);
  // It names itself once running.
  const auto named_by = std::chrono::steady_clock::now() + 30s;
  while (Comm(spawner) != "vt-spawner" && std::chrono::steady_clock::now() < named_by) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(Comm(spawner), "vt-spawner");
  ASSERT_EQ(::kill(spawner, SIGKILL), 0);
  ASSERT_TRUE(ExitedWithin(spawner, 30s));
  for (int i = 0; i < 3; ++i) {
    auto out = RunAndCapture(Sh("echo fine"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->out, "fine\n");
  }
  EXPECT_FALSE(SpawnerRunning());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("spawner"), std::string::npos) << notices[0];
  // The dead spawner was reaped.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(spawner), &info, WEXITED | WNOHANG), -1);
  // Starts fork this process now.
  auto p = StartProcess(Sh("exec sleep 30"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(KeeperName((*p)->pid()), Comm(::getpid()));
  (*p)->KillTree(100ms);
  (void)(*p)->Wait();
  // A stopped spawner gives no notice.
  ASSERT_TRUE(StartSpawner([&](const std::string& line) { notices.push_back(line); }).ok());
  StopSpawner();
  EXPECT_TRUE(RunAndCapture(Sh("true")).ok());
  EXPECT_EQ(notices.size(), 1u);
  (void)StartSpawner();
}

TEST(Spawner, ASpawnerThatHangsIsGivenUpAndTheStartForks) {
  if (!OneThread()) GTEST_SKIP() << "an earlier test left a thread running";
  StopSpawner();
  std::vector<std::string> notices;
  std::mutex mu;
  ASSERT_TRUE(StartSpawner([&](const std::string& line) {
                std::lock_guard<std::mutex> lock(mu);
                notices.push_back(line);
              }).ok());
  const pid_t spawner = spawner::Pid();
  ASSERT_GT(spawner, 0);
  ASSERT_EQ(::kill(spawner, SIGSTOP), 0);
  // The request waits in the stopped spawner's input: no keeper answers in
  // time, the spawner is ended, and the start (of which nothing ran) forks.
  ProcessSpec s = Sh("echo fine");
  s.start_timeout = 300ms;
  auto out = RunAndCapture(s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, "fine\n");
  EXPECT_FALSE(SpawnerRunning());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("没有回应"), std::string::npos) << notices[0];
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(spawner), &info, WEXITED | WNOHANG), -1);
  (void)StartSpawner();
}

TEST(Spawner, IsMadeOnlyWhileOneThreadRuns) {
  if (!OneThread()) GTEST_SKIP() << "an earlier test left a thread running";
  StopSpawner();
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  auto err = StartSpawner();
  stop = true;
  other.join();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.kind(), "invalid");
  EXPECT_FALSE(SpawnerRunning());
  EXPECT_TRUE(StartSpawner().ok());
}

}  // namespace
}  // namespace platform
