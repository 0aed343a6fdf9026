#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/liveness.h"
#include "platform/posix/procfs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text, bool exec = false) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    if (exec) chmod(p.c_str(), 0755);
    return p;
  }
  std::string dir_;
};

std::string ReadFileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ProcessSpec Sh(std::string script) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script)};
  return s;
}

using ProcessStart = TempDirFixture;

TEST_F(ProcessStart, RunsWithGivenEnvironmentFolderAndStreams) {
  ProcessSpec s = Sh("printf '%s|%s|' \"$A\" \"$B\"; pwd; echo oops >&2; exit 3");
  s.env = std::vector<std::string>{"A=first", "B=b", "PATH=/usr/bin:/bin", "A=second"};
  s.dir = dir_;
  auto out = RunAndCapture(s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, "second|b|" + fs::canonical(dir_).string() + "\n");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->status.code, 3);
  EXPECT_FALSE(out->status.ok());
  EXPECT_EQ(out->status.ToString(), "exit status 3");
}

TEST_F(ProcessStart, ALimitedRunStopsTheWholeTreeOnceItsTimeIsUp) {
  // A child that hangs while a child of its own keeps the output open.
  const std::string pids = dir_ + "/pids";
  auto begun = std::chrono::steady_clock::now();
  auto late = RunAndCapture(Sh("sleep 60 & echo $! >" + pids + "; echo $$ >>" + pids + "; echo started; wait"),
                            std::chrono::milliseconds(300));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), "timeout") << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  std::ifstream in(pids);
  int pid = 0, seen = 0;
  while (in >> pid) {
    ++seen;
    EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " of the tree still runs";
  }
  EXPECT_EQ(seen, 2);

  // Within its time the run answers as the unlimited one does.
  auto quick = RunAndCapture(Sh("echo out; echo err >&2; exit 4"), std::chrono::seconds(60));
  ASSERT_TRUE(quick.ok()) << quick.error().message();
  EXPECT_EQ(quick->out, "out\n");
  EXPECT_EQ(quick->err, "err\n");
  EXPECT_EQ(quick->status.code, 4);
}

TEST_F(ProcessStart, ChildEnvironmentHasEachNameOnce) {
  ProcessSpec s;
  s.program = "env";  // looked up in the PATH of the given environment
  s.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "X=1", "Y=2", "X=3"};
  auto out = RunAndCapture(s);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, "PATH=/usr/bin:/bin\nX=3\nY=2\n");
}

TEST_F(ProcessStart, ProgramStartsWithDefaultSignalsAndNothingBlocked) {
  // This process ignores SIGPIPE and handles SIGUSR1, the starting thread
  // blocks SIGUSR2, and the keeper between them ignores and handles signals
  // of its own: the program sees none of it.
  struct sigaction ign {}, on{}, old_pipe{}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  on.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old_pipe), 0);
  ASSERT_EQ(sigaction(SIGUSR1, &on, &old_usr1), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);
  ProcessSpec s;
  s.program = "/bin/cat";
  s.args = {"/proc/self/status"};
  auto out = RunAndCapture(s);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  int seen = 0;
  std::istringstream lines(out->out);
  for (std::string line; std::getline(lines, line);) {
    for (const char* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
      if (line.rfind(field, 0) != 0) continue;
      ++seen;
      EXPECT_EQ(line.substr(line.find_first_not_of(" \t", std::strlen(field))), "0000000000000000") << line;
    }
  }
  EXPECT_EQ(seen, 3) << out->out;
}

TEST_F(ProcessStart, StdinPipeFileAndMergedOutput) {
  ProcessSpec s = Sh("cat; echo err >&2");
  s.in = Stdio::Pipe();
  s.out = Stdio::Pipe();
  s.err = Stdio::SameAsStdout();
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto in = (*p)->TakeStdin();
  auto out = (*p)->TakeStdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE((*p)->TakeStderr());
  EXPECT_FALSE(in->Write("hello\n"));
  in->Close();
  auto text = ReadAll(*out);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "hello\nerr\n");
  EXPECT_TRUE((*p)->Wait()->ok());

  // Standard input from a file, output appended to a file; default stdin is empty.
  std::string in_path = Write("in.txt", "from file\n");
  std::string out_path = Write("out.txt", "old\n");
  ProcessSpec f = Sh("cat");
  f.in = Stdio::File(in_path);
  f.out = Stdio::File(out_path, /*append=*/true);
  auto fp = StartProcess(f);
  ASSERT_TRUE(fp.ok());
  EXPECT_TRUE((*fp)->Wait()->ok());
  std::ifstream got(out_path);
  std::string all((std::istreambuf_iterator<char>(got)), {});
  EXPECT_EQ(all, "old\nfrom file\n");

  auto empty = RunAndCapture(Sh("cat"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->out, "");
}

TEST_F(ProcessStart, WritingToAChildThatClosedItsInputIsAnError) {
  ProcessSpec s = Sh("exec 0<&-; sleep 0.05");
  s.in = Stdio::Pipe();
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok());
  auto in = (*p)->TakeStdin();
  ASSERT_TRUE((*p)->Wait().ok());
  base::Error e = in->Write(std::string(1 << 20, 'x'));
  EXPECT_TRUE(e);
  EXPECT_EQ(e.sys_errno(), EPIPE);
}

TEST_F(ProcessStart, StartFailuresAreErrorsNotExitCodes) {
  std::string not_exec = Write("plain.sh", "#!/bin/sh\necho hi\n");
  struct Case {
    ProcessSpec spec;
    std::string kind;
  } cases[] = {
      {{dir_ + "/missing", {}, {}, {}, {}, {}, {}}, "not_found"},
      {{"no-such-program-vt", {}, std::vector<std::string>{"PATH=" + dir_}, {}, {}, {}, {}},
       "not_found"},
      {{not_exec, {}, {}, {}, {}, {}, {}}, "permission"},
      {{"/bin/sh", {}, {}, dir_ + "/nodir", {}, {}, {}}, "not_found"},
      {{"/bin/sh", {}, {}, {}, Stdio::File(dir_ + "/nofile"), {}, {}}, "not_found"},
      {{"/bin/sh", {std::string("a\0b", 3)}, {}, {}, {}, {}, {}}, "invalid"},
  };
  for (const auto& c : cases) {
    auto p = StartProcess(c.spec);
    ASSERT_FALSE(p.ok()) << c.spec.program;
    EXPECT_EQ(p.error().kind(), c.kind) << p.error().message();
  }
}

TEST_F(ProcessStart, WaitWithTimeoutAndSignalStatus) {
  auto p = StartProcess(Sh("sleep 5"));
  ASSERT_TRUE(p.ok());
  auto t0 = std::chrono::steady_clock::now();
  auto r = (*p)->WaitFor(100ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);

  // Another thread waiting at the same time sees the same result.
  base::Result<ExitStatus> other = base::Error::New("not set");
  std::thread waiter([&] { other = (*p)->Wait(); });
  ::kill(static_cast<pid_t>((*p)->pid()), SIGKILL);
  auto st = (*p)->Wait();
  waiter.join();
  ASSERT_TRUE(st.ok() && other.ok());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(other->signal, SIGKILL);
  EXPECT_EQ(st->ToString(), "signal: killed");
  auto again = (*p)->WaitFor(0ms);
  ASSERT_TRUE(again.ok() && again->has_value());
}

// Polls until `pid` is gone or the limit passes.
bool GoneWithin(Pid pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !ProcessAlive(pid);
}

Pid ReadPid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream f(path);
    long long pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

using ProcessTree = TempDirFixture;

TEST_F(ProcessTree, StopsGrandchildThatLeftTheGroup) {
  // The child starts a grandchild that calls setsid() (leaving the group)
  // and ignores SIGTERM, plus an ordinary one in the group.
  std::string pidfile = dir_ + "/gc.pid";
  ProcessSpec s = Sh("setsid sh -c 'trap \"\" TERM; echo $$ > " + pidfile +
                     "; while :; do sleep 1; done' & sleep 60 & wait");
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  Pid grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  auto gc = procfs::ReadStat(grandchild);
  ASSERT_TRUE(gc.has_value());
  EXPECT_NE(gc->pgid, (*p)->pid());  // really outside the child's group
  (*p)->KillTree(200ms);
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->signaled());
  EXPECT_TRUE(GoneWithin(grandchild, 2s));
}

TEST_F(ProcessTree, StopsOrphanedDaemonAfterItsParentExited) {
  // Double fork: the intermediate exits at once, the daemon is re-parented.
  std::string pidfile = dir_ + "/d.pid";
  ProcessSpec s = Sh("(setsid sh -c 'echo $$ > " + pidfile +
                     "; exec sleep 60' &); exec sleep 60");
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok());
  Pid daemon = ReadPid(pidfile);
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(ProcessAlive(daemon));
  KillProcessTree((*p)->pid(), 500ms);
  EXPECT_TRUE(GoneWithin(daemon, 2s));
  EXPECT_TRUE((*p)->Wait().ok());
}

TEST_F(ProcessTree, DestroyingAnUnwaitedProcessStopsIt) {
  Pid pid;
  {
    auto p = StartProcess(Sh("sleep 60"));
    ASSERT_TRUE(p.ok());
    pid = (*p)->pid();
  }
  EXPECT_FALSE(ProcessAlive(pid));
  KillProcessTree(0);  // ignored
  KillProcessTree(-5);
}

TEST_F(ProcessTree, ADetachedTreeOutlivesItsOwnerAndLeadsItsOwnGroup) {
  ProcessSpec s = Sh("exec sleep 60");
  s.detached = true;
  Pid pid, keeper;
  auto keeper_fds = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(keeper) + "/fd", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      ++n;
    }
    return n;
  };
  std::size_t held = 0;
  {
    auto p = StartProcess(s);
    ASSERT_TRUE(p.ok()) << p.error().message();
    pid = (*p)->pid();
    auto st = procfs::ReadStat(pid);
    ASSERT_TRUE(st.has_value());
    keeper = st->ppid;
    auto k = procfs::ReadStat(keeper);
    ASSERT_TRUE(k.has_value());
    // `kill -- -PID` reaches the child's group; nothing aimed at this
    // process's group or session reaches the keeper.
    EXPECT_EQ(st->pgid, pid);
    EXPECT_EQ(k->session, keeper);
    EXPECT_NE(k->session, static_cast<Pid>(::getsid(0)));
    EXPECT_NE(k->pgid, static_cast<Pid>(::getpgrp()));
    held = keeper_fds();
  }
  // Its owner let go of it (as an owner that ended would): the keeper sees
  // the end of its command pipe (and closes it), which stops an ordinary
  // tree at once.
  for (int i = 0; i < 3000 && keeper_fds() >= held; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_LT(keeper_fds(), held);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_TRUE(ProcessAlive(keeper));
  ASSERT_EQ(::kill(-static_cast<pid_t>(pid), SIGTERM), 0);
  auto gone = [&](Pid p) {
    for (int i = 0; i < 3000 && ProcessAlive(p); ++i) {
      ReapOrphans();  // the keeper is still this process's child
      std::this_thread::sleep_for(10ms);
    }
    return !ProcessAlive(p);
  };
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(gone(keeper));
}

TEST_F(ProcessTree, TheStartsOwnFolderGoesWithItsTreeNeverFollowingALink) {
  // An ordinary start, and a detached one whose owner let go of it first:
  // the folder (with what the tree wrote and linked there) goes once the
  // tree has ended; what its links lead to stays.
  std::ofstream(dir_ + "/outside-file") << "keep\n";
  fs::create_directories(dir_ + "/outside-dir/sub");
  std::ofstream(dir_ + "/outside-dir/sub/f") << "keep\n";
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    const std::string own = dir_ + (detached ? "/own-d" : "/own-a");
    fs::create_directories(own);
    const std::string fill = "mkdir -p a/b/c && echo x > a/b/c/f && echo y > top && ln -s " + dir_ +
                             "/outside-file file-link && ln -s " + dir_ + "/outside-dir dir-link && mkfifo a/fifo && ";
    ProcessSpec s = Sh(fill + "(sleep 30 &) ; exec sleep 30");
    s.dir = own;
    s.owned_folder = own;
    s.detached = detached;
    Pid pid;
    {
      auto p = StartProcess(s);
      ASSERT_TRUE(p.ok()) << p.error().message();
      pid = (*p)->pid();
      const auto by = std::chrono::steady_clock::now() + 30s;
      while (!fs::exists(own + "/a/fifo") && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(fs::exists(own + "/a/fifo"));
      EXPECT_TRUE(fs::exists(own + "/top"));
      if (!detached) {
        // The child and what it left are stopped; the folder is gone by
        // the time the wait returns.
        (*p)->KillTree(100ms);
        (void)(*p)->Wait();
        EXPECT_FALSE(fs::exists(own));
      }
    }
    if (detached) {
      EXPECT_TRUE(fs::exists(own + "/top"));  // the tree runs on, and its folder stays
      ASSERT_EQ(::kill(-static_cast<pid_t>(pid), SIGKILL), 0);
      const auto by = std::chrono::steady_clock::now() + 30s;
      while (fs::exists(own) && std::chrono::steady_clock::now() < by) {
        ReapOrphans();
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_FALSE(fs::exists(own));
    }
    EXPECT_EQ(ReadFileText(dir_ + "/outside-file"), "keep\n");
    EXPECT_EQ(ReadFileText(dir_ + "/outside-dir/sub/f"), "keep\n");
  }
}

TEST_F(ProcessTree, EachStartKeepsItsOwnTreeWhileOthersRun) {
  // Another tree stays alive throughout: a daemon of one start must never be
  // taken for (or hidden by) anything of another.
  auto other = StartProcess(Sh("exec sleep 300"));
  ASSERT_TRUE(other.ok());

  // The child leaves a daemon (setsid, SIGTERM ignored) that holds its
  // standard output, then exits.
  std::string pidfile = dir_ + "/daemon.pid";
  ProcessSpec s = Sh("setsid sh -c 'trap \"\" TERM; echo $$ > " + pidfile + "; exec sleep 300' & "
                     "while [ ! -s " + pidfile + " ]; do sleep 0.01; done; echo done");
  s.out = Stdio::Pipe();
  auto p = StartProcess(s);
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto out = (*p)->TakeStdout();
  std::string text;
  std::thread reader([&] {
    auto all = ReadAll(*out);
    if (all.ok()) text = *all;
  });
  auto st = (*p)->Wait();
  reader.join();  // the daemon held the pipe: reading ends only because it was stopped
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->ok()) << st->ToString();
  EXPECT_EQ(text, "done\n");
  Pid daemon = ReadPid(pidfile);
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(GoneWithin(daemon, 2s));

  // A stop takes a tree down whole, grandchildren that left it included,
  // and leaves the other tree alone.
  std::string pidfile2 = dir_ + "/daemon2.pid";
  auto q = StartProcess(Sh("(setsid sh -c 'trap \"\" TERM; echo $$ > " + pidfile2 + "; exec sleep 300' &); "
                           "trap '' TERM; exec sleep 300"));
  ASSERT_TRUE(q.ok());
  Pid daemon2 = ReadPid(pidfile2);
  ASSERT_GT(daemon2, 0);
  KillProcessTree((*q)->pid(), 200ms);
  EXPECT_FALSE(ProcessAlive(daemon2));
  auto qs = (*q)->Wait();
  ASSERT_TRUE(qs.ok());
  EXPECT_EQ(qs->signal, SIGKILL);
  EXPECT_TRUE(ProcessAlive((*other)->pid()));
  EXPECT_TRUE(HasOwnTree((*other)->pid()));
}

TEST_F(ProcessTree, AStopOfAChildNotStartedHereReachesOnlyUnreapedChildren) {
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  EXPECT_FALSE(HasOwnTree(child));
  KillProcessTree(child, 200ms);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFSIGNALED(st));
}

// Sets the umask, or fails with `err`; with a descriptor, writes a marker
// through it first.
class MarkStep final : public ChildStep {
 public:
  explicit MarkStep(int err, int fd = -1) : err_(err), fd_(fd) {}
  int Apply() const noexcept override {
    if (fd_ >= 0 && ::write(fd_, "step", 4) != 4) return errno;
    if (err_ != 0) return err_;
    ::umask(077);
    return 0;
  }
  const char* Name() const noexcept override { return "mark step"; }
  std::vector<int> Descriptors() const override { return fd_ >= 0 ? std::vector<int>{fd_} : std::vector<int>{}; }

 private:
  int err_;
  int fd_;
};

TEST_F(ProcessStart, ChildStepsRunRightBeforeTheProgram) {
  // The step's own descriptor reaches it, and is closed for the program.
  int marker[2];
  ASSERT_EQ(::pipe2(marker, O_CLOEXEC), 0);
  ProcessSpec s = Sh("umask; pwd; [ -e /proc/$$/fd/" + std::to_string(marker[1]) + " ] && echo open || echo closed");
  s.dir = dir_;
  s.child_steps.push_back(std::make_shared<MarkStep>(0, marker[1]));
  auto out = RunAndCapture(s);
  ::close(marker[1]);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->out, "0077\n" + fs::canonical(dir_).string() + "\nclosed\n");
  char buf[8] = {};
  EXPECT_EQ(::read(marker[0], buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "step");
  ::close(marker[0]);
  // A step may name neither a standard stream nor a descriptor that is not
  // open (a closed number may be reused by the start's own pipes, so take
  // one far above them).
  int unused = 4000;
  while (::fcntl(unused, F_GETFD) >= 0) ++unused;
  for (int bad : {2, unused}) {
    s.child_steps = {std::make_shared<MarkStep>(0, bad)};
    auto r = StartProcess(s);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), "invalid") << bad;
  }
  s.child_steps = {std::make_shared<MarkStep>(0)};

  s.child_steps.push_back(std::make_shared<MarkStep>(EPERM));
  auto failed = StartProcess(s);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), "permission");
  EXPECT_NE(failed.error().message().find("mark step"), std::string::npos) << failed.error().message();

  s.child_steps = {nullptr};
  EXPECT_EQ(StartProcess(s).error().kind(), "invalid");
}

TEST_F(ProcessStart, OnlyAStepsOwnDescriptorOfTheOwnerStaysWithTheTree) {
  // A step's descriptor far up, a pipe of this process below it: once this
  // process closes its end, the reader sees the end of input while the
  // started child still runs, so neither the child nor its keeper holds a
  // copy. The step's own descriptor reaches the step, and is closed in both
  // once the program runs.
  // The same for a detached start, which takes another way to its keeper.
  for (bool detached : {false, true}) {
  SCOPED_TRACE(detached ? "detached" : "attached");
  int below[2], marker[2];
  ASSERT_EQ(::pipe2(below, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(marker, O_CLOEXEC), 0);
  const int high = ::fcntl(marker[1], F_DUPFD_CLOEXEC, 300);
  ASSERT_GT(high, below[1]);
  ::close(marker[1]);
  ProcessSpec s = Sh("exec sleep 60");
  s.detached = detached;
  s.child_steps.push_back(std::make_shared<MarkStep>(0, high));
  auto p = StartProcess(s);
  ::close(high);
  ASSERT_TRUE(p.ok()) << p.error().message();
  char buf[8] = {};
  EXPECT_EQ(::read(marker[0], buf, sizeof buf), 4);
  ::close(below[1]);
  for (int fd : {below[0], marker[0]}) {
    pollfd pf{fd, POLLIN, 0};
    const bool ready = ::poll(&pf, 1, 30000) == 1;
    EXPECT_TRUE(ready) << "descriptor " << fd << " is still held";
    if (ready) {
      EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
    }
  }
  (*p)->KillTree(100ms);
  ::close(below[0]);
  ::close(marker[0]);
  }
}

TEST(Env, DedupKeepsLastValueAtFirstPlace) {
  std::vector<std::string> env = {"A=1", "b=2", "=C:=C:\\x", "noequals", "B=3", "A=4"};
  EXPECT_EQ(DedupEnv(env, Os::kLinux),
            (std::vector<std::string>{"A=4", "b=2", "=C:=C:\\x", "noequals", "B=3"}));
  EXPECT_EQ(DedupEnv(env, Os::kWindows),
            (std::vector<std::string>{"A=4", "B=3", "=C:=C:\\x", "noequals"}));
  EXPECT_EQ(EnvValue(env, "path"), std::nullopt);
  EXPECT_EQ(EnvValue(env, "b", Os::kWindows), "3");
  EXPECT_EQ(EnvValue(env, "b", Os::kLinux), "2");
  EXPECT_EQ(EnvValue(env, "=C:", Os::kWindows), "C:\\x");
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(WindowsCommandLine("C:\\p\\a.exe", {"plain", "", "two words", "say \"hi\"",
                                                 "tail\\", "dir with\\", "a\\\"b"}),
            "C:\\p\\a.exe plain \"\" \"two words\" \"say \\\"hi\\\"\" tail\\ "
            "\"dir with\\\\\" \"a\\\\\\\"b\"");
}

TEST(WindowsCommandLine, BatchEntriesAreKnownByTheirSuffix) {
  struct Case {
    const char* path;
    bool batch;
  } cases[] = {
      {"C:\\npm\\CLAUDE.CMD ", true}, {" Tool.Bat\t", true}, {"x.cmd\r\n", true}, {".bat", true},
      {"claude.exe", false},           {"cmd", false},          {"bat", false},        {"x.cmd.exe", false},
      {"x.ps1", false},                {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBatchEntry(c.path), c.batch) << c.path;
}

using LookPathTest = TempDirFixture;

TEST_F(LookPathTest, PosixAndWindowsRules) {
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/b");
  Write("a/tool", "x");  // not executable: skipped on POSIX
  std::string b_tool = Write("b/tool", "x", true);
  std::string list = dir_ + "/a:" + dir_ + "/b";
  EXPECT_EQ(LookPath("tool", list, Os::kLinux).value_or(""), b_tool);
  EXPECT_EQ(LookPath("nope", list, Os::kLinux).error().kind(), "not_found");
  EXPECT_EQ(LookPath(b_tool, "", Os::kLinux).value_or(""), b_tool);

  // Windows: ";" separated, PATHEXT suffixes, no execute bit needed.
  std::string cmd = Write("a/agent.cmd", "x");
  std::string wlist = dir_ + "/a;" + dir_ + "/b";
  EXPECT_EQ(LookPath("agent", wlist, Os::kWindows).value_or(""), dir_ + "/a/agent.cmd");
  EXPECT_EQ(LookPath("agent", wlist, Os::kWindows, ".exe").error().kind(), "not_found");
  EXPECT_EQ(LookPath(cmd, "", Os::kWindows).value_or(""), cmd);
}

}  // namespace
}  // namespace platform
