/*
 * Runs the lock gate against real files in a temporary root and compares its refusal texts. The
 * fixture supplies one configuration, and its helpers either take the lock through
 * AcquireRunSingletonAt or plant a record as if another process had left it. The tests then look
 * at three things: the returned outcome, the lock file on disk, and what was written to the error
 * stream. Tests that get the lock release it themselves, since the result does not do so when it
 * goes out of scope. The last tests check the message and time formatting without any files.
 */
#include "front/run_singleton.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "front/front_test_util.h"
#include "platform/liveness.h"
#include "platform/paths.h"

namespace front {
namespace {

using testing_util::DeadPid;
using testing_util::TempRoot;

class RunSingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the environment would switch the gate off and make these tests
    // meaningless.
    vt_test::UnsetEnv("MARROWBAY_ALLOW_MULTI_RUN");
    std::filesystem::create_directories(tmp_ / "proj");
    cfg_.ws = "ws-1";
    cfg_.path = tmp_ / "proj";
    cfg_.device = "cli-box";
    // Mixed case on purpose: the record is expected to hold it in lower case.
    cfg_.runtime_kind = "Codex";
  }

  // `os` is passed through, so the rules for folder names of another platform can be tried on this
  // host.
  RunSingleton Acquire(const Config& cfg, platform::Os os = platform::HostOs()) {
    return AcquireRunSingletonAt(tmp_.path(), cfg, io_, os);
  }

  // Uses the host's path rules, so it names the same file as Acquire does when called without an
  // `os`.
  std::string LockFor(const Config& cfg) {
    return runlock::LockPath(tmp_.path(), cfg.ws, cfg.path, cfg.runtime_kind);
  }

  // Leaves a lock behind as a crashed executor would.
  void Plant(const runlock::Owner& o) {
    // Nothing has been acquired yet at this point, so the folder does not exist until it is made
    // here.
    ASSERT_TRUE(platform::MkdirAll(tmp_ / "locks").ok());
    // Write takes a path relative to the temporary root, so only the file name of the full lock
    // path is used.
    tmp_.Write("locks/" + std::filesystem::path(LockFor(cfg_)).filename().string(), runlock::Serialize(o));
  }

  // A record whose process is gone. The start time reads 2026-12-14 16:05:03 at its offset of
  // eight hours, which the takeover notice is compared with.
  runlock::Owner DeadOwner() {
    runlock::Owner o;
    o.pid = DeadPid();
    o.started_at = base::Time::FromUnix(1797235503, 0, 8 * 3600);
    o.workspace = "ws-1";
    return o;
  }

  TempRoot tmp_;
  Config cfg_;
  std::ostringstream out_, err_;
  Io io_{out_, err_};
};

TEST_F(RunSingletonTest, HoldsTheLockAndReleasesIt) {
  RunSingleton s = Acquire(cfg_);
  ASSERT_FALSE(s.busy);
  auto owner = runlock::Read(LockFor(cfg_));
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(owner->pid, platform::CurrentPid());
  EXPECT_EQ(owner->kind, "codex");
  EXPECT_EQ(owner->workspace, "ws-1");
  EXPECT_EQ(owner->path, runlock::DisplayPath(cfg_.path));
  // The recorded identity has to match what the platform reports for this process now, or the
  // liveness check below would take the pid for a reused one.
  EXPECT_EQ(owner->proc_ident, platform::ProcessStartIdentity(platform::CurrentPid()));
  EXPECT_EQ(runlock::Liveness(*owner).word, runlock::kAlive);
  s.release();
  EXPECT_FALSE(std::filesystem::exists(LockFor(cfg_)));
  // Taking a free lock prints nothing; the notice belongs to takeovers.
  EXPECT_EQ(err_.str(), "");
}

TEST_F(RunSingletonTest, SecondExecutorIsRefused) {
  RunSingleton first = Acquire(cfg_);
  ASSERT_FALSE(first.busy);
  // The same process asks again and is still refused: the gate looks at the lock file, not at who
  // is asking.
  RunSingleton second = Acquire(cfg_);
  ASSERT_TRUE(second.busy);
  EXPECT_EQ(second.busy->owner.pid, platform::CurrentPid());
  EXPECT_EQ(second.busy->lock, LockFor(cfg_));
  const std::string& why = second.busy->why;
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(why.rfind("这个工作区已经有一个执行体在跑，所以这一个不启动。\n\n", 0), 0u);
  EXPECT_NE(why.find("pid " + std::to_string(platform::CurrentPid())), std::string::npos);
  EXPECT_NE(why.find("加进程不会让它变快，只会互相抢单\n"), std::string::npos);
  // The refused start leaves the first lock alone, and its release is a no-op.
  second.release();
  EXPECT_TRUE(std::filesystem::exists(LockFor(cfg_)));

  // Another Runtime kind is another lock.
  Config other = cfg_;
  // Only the runtime kind differs, and that alone leads to another lock file, so both locks are
  // held at once.
  other.runtime_kind = "claude-code";
  RunSingleton third = Acquire(other);
  EXPECT_FALSE(third.busy);
  third.release();
  first.release();
}

TEST_F(RunSingletonTest, FolderCaseMattersOnlyWhereFileNamesIgnoreCase) {
  Config upper = cfg_;
  // Differs from cfg_ only in the case of the last folder name; the test creates just "proj".
  upper.path = tmp_.path() + "/PROJ";
  RunSingleton first = Acquire(cfg_, platform::Os::kWindows);
  ASSERT_FALSE(first.busy);
  // Under Windows rules both spellings share one lock. The refused result is dropped, since its
  // release would do nothing.
  EXPECT_TRUE(Acquire(upper, platform::Os::kWindows).busy);
  // The first lock is still held here, so success shows that Linux rules give the other spelling a
  // lock of its own.
  RunSingleton linux_other = Acquire(upper, platform::Os::kLinux);
  EXPECT_FALSE(linux_other.busy);
  linux_other.release();
  first.release();
}

TEST_F(RunSingletonTest, TakesOverADeadOwnersLock) {
  runlock::Owner dead = DeadOwner();
  Plant(dead);
  RunSingleton s = Acquire(cfg_);
  ASSERT_FALSE(s.busy);
  // The record now carries our pid, so the dead lock was replaced and not merely ignored.
  EXPECT_EQ(runlock::Read(LockFor(cfg_))->pid, platform::CurrentPid());
  // The expected 16:05:03 follows the offset in the record, not the time zone of the machine
  // running the test.
  EXPECT_EQ(err_.str().rfind("⚠️ 上一个执行体（pid " + std::to_string(dead.pid) + "，起于 2026-12-14 16:05:03）已经不在了 —— ",
                             0),
            0u);
  EXPECT_NE(err_.str().find("。\n   锁是它留下的残骸，接管。\n"), std::string::npos);
  s.release();
}

TEST_F(RunSingletonTest, TakesOverAReusedPid) {
  vt_test::RunningProcess live;
  ASSERT_GT(live.pid(), 0);
  runlock::Owner o = DeadOwner();
  // The pid belongs to a running process, so a check of the pid alone would refuse the start.
  o.pid = live.pid();
  // An identity that does not match the running process makes this a reused pid, and so a dead
  // lock.
  o.proc_ident = "1@another-boot";
  Plant(o);
  RunSingleton s = Acquire(cfg_);
  ASSERT_FALSE(s.busy);
  EXPECT_NE(err_.str().find("号被复用了"), std::string::npos);
  s.release();
}

TEST_F(RunSingletonTest, TakesOverAnOldUnreadableLockAfterAPause) {
  // One file has no content, the other is well-formed JSON with a pid that cannot belong to an
  // owner. Both count as a lock without a readable record.
  for (std::string content : {"", "{\"pid\": 0}"}) {
    err_.str("");
    ASSERT_TRUE(platform::MkdirAll(tmp_ / "locks").ok());
    tmp_.Write("locks/" + std::filesystem::path(LockFor(cfg_)).filename().string(), content);
    // Set after the write, which would reset it. Five minutes puts the file past the age at which
    // it could still be in the making.
    std::filesystem::last_write_time(LockFor(cfg_),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    // Age alone does not skip the second read, so the start takes at least the 150 ms pause.
    auto t0 = std::chrono::steady_clock::now();
    RunSingleton s = Acquire(cfg_);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    ASSERT_FALSE(s.busy) << content;
    EXPECT_EQ(err_.str().rfind("  ⚠️ 锁文件 " + LockFor(cfg_) + " 读不出内容（", 0), 0u) << err_.str();
    EXPECT_NE(err_.str().find("）—— 当它是上一次留下的残骸，接管\n"), std::string::npos);
    // Removes the lock, so the next content also starts from a planted file and not from ours.
    s.release();
  }
}

// A lock without a record that was made moments ago is being written, or
// its writer is taking it back: it is never taken over as debris.
TEST_F(RunSingletonTest, AYoungLockWithoutARecordIsNotTakenOver) {
  // An empty file and a record cut off in the middle, the two states a reader can meet during a
  // write. The write time is left at now, which is what sets this apart from the test above.
  for (std::string content : {"", "{\"pid\": 12"}) {
    err_.str("");
    ASSERT_TRUE(platform::MkdirAll(tmp_ / "locks").ok());
    tmp_.Write("locks/" + std::filesystem::path(LockFor(cfg_)).filename().string(), content);
    RunSingleton s = Acquire(cfg_);
    ASSERT_TRUE(s.busy) << content;
    EXPECT_FALSE(s.locked);
    EXPECT_NE(s.busy->why.find("前刚建、还没有读得出的内容"), std::string::npos) << s.busy->why;
    // Only the error stream is searched: the refusal text itself uses the word when it says after
    // what time the lock would be taken over.
    EXPECT_EQ(err_.str().find("接管"), std::string::npos) << err_.str();
    // Compares the content, not mere existence, since a lock that was removed and made again would
    // exist too.
    EXPECT_EQ(platform::ReadFile(LockFor(cfg_)).value_or("?"), content) << "the lock is left as it was";
    // A refused start has a no-op release, so the file has to be removed by hand before the next
    // round.
    std::filesystem::remove(LockFor(cfg_));
  }
}

// A disk that takes no more bytes (here: a file size limit of 0, so every
// write fails): the lock whose record cannot be written is not taken, no
// empty lock is left behind, and the start is refused with the reason and
// the way out, since nothing would keep a second executor away.
TEST_F(RunSingletonTest, ALockWhoseRecordCannotBeWrittenRefusesTheStart) {
  // Made beforehand, so the failure falls on the lock file and not on its folder.
  ASSERT_TRUE(platform::MkdirAll(tmp_ / "locks").ok());
  std::optional<std::string> child = testing_util::OnAFullDisk([&] {
    std::ostringstream o, e;
    Io io{o, e};
    RunSingleton s = AcquireRunSingletonAt(tmp_.path(), cfg_, io);
    // Packs the outcome into one string: B or a dash for busy, L or a dash for locked, then the
    // refusal text. "--" followed by text is the wanted result.
    return std::string(s.busy ? "B" : "-") + (s.locked ? "L" : "-") + s.unguarded;
  });
  ASSERT_TRUE(child);
  const std::string& said = *child;
  EXPECT_EQ(said.substr(0, 2), "--") << said;
  // Position 2 is right behind the two flags, so the refusal has to open with this sentence.
  EXPECT_EQ(said.find("「只许一个执行体」的闸这一次立不起来：锁文件建不了（"), 2u) << said;
  EXPECT_NE(said.find("所以这一个不启动。"), std::string::npos) << said;
  EXPECT_NE(said.find("腾出 " + (tmp_ / "locks") + " 所在磁盘的空间"), std::string::npos) << said;
  EXPECT_NE(said.find("MARROWBAY_ALLOW_MULTI_RUN=1"), std::string::npos) << said;
  std::vector<std::string> left;
  // Lists the whole folder instead of asking for the lock's name, so a leftover under another name
  // is caught as well.
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "locks")) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(RunSingletonTest, ReleaseKeepsALockTakenOverByAnother) {
  RunSingleton s = Acquire(cfg_);
  ASSERT_FALSE(s.busy);
  vt_test::RunningProcess live;
  ASSERT_GT(live.pid(), 0);
  runlock::Owner other = DeadOwner();
  other.pid = live.pid();
  // Swaps the file behind the holder's back, as a takeover by another process would.
  std::filesystem::remove(LockFor(cfg_));
  Plant(other);
  // The pid in the file is no longer ours, so release has to leave it in place.
  s.release();
  ASSERT_TRUE(std::filesystem::exists(LockFor(cfg_)));
  EXPECT_EQ(runlock::Read(LockFor(cfg_))->pid, live.pid());
}

TEST_F(RunSingletonTest, MultiRunSwitchOnlyForValuesOtherThanBlankOrZero) {
  struct Case {
    const char* value;
    bool gate_kept;
  } cases[] = {{"0", true}, {"  0  ", true}, {"   ", true}, {"1", false}, {"false", false}, {"no", false}};
  for (const auto& c : cases) {
    vt_test::SetEnv("MARROWBAY_ALLOW_MULTI_RUN", c.value);
    err_.str("");
    RunSingleton s = Acquire(cfg_);
    // The file is the evidence: it exists when the gate was kept and does not when the switch
    // skipped the lock.
    EXPECT_EQ(std::filesystem::exists(LockFor(cfg_)), c.gate_kept) << c.value;
    if (!c.gate_kept) {
      // The notice repeats the value so that a leftover setting can be recognised.
      EXPECT_EQ(err_.str().rfind(std::string("⚠️ MARROWBAY_ALLOW_MULTI_RUN=") + std::string(c.value) + "：", 0), 0u);
    }
    // Removes the lock where one was taken and does nothing otherwise, so each value starts
    // without a lock file.
    s.release();
  }
  // The environment belongs to the whole process, so the last value would carry over into whatever
  // runs next.
  vt_test::UnsetEnv("MARROWBAY_ALLOW_MULTI_RUN");
}

// Whatever keeps the lock from being taken refuses the start; only the
// explicit switch runs without it.
TEST_F(RunSingletonTest, ALockThatCannotBeTakenRefusesTheStart) {
  // A plain file occupies the name of the lock folder, which makes creating the folder fail
  // whatever rights the test runs with.
  tmp_.Write("blocked/locks", "a file where the folder should be");
  struct Case {
    std::string root;
    const char* problem;
  } cases[] = {
      {"  ", "定位不到 ~/.marrowbay/locks"},
      {tmp_ / "missing/.marrowbay", "的上一级不存在（HOME 指向的目录不在？）"},
      {tmp_ / "blocked", "锁目录建不了（"},
  };
  for (const auto& c : cases) {
    err_.str("");
    RunSingleton s = AcquireRunSingletonAt(c.root, cfg_, io_);
    EXPECT_FALSE(s.busy) << c.root;
    EXPECT_FALSE(s.locked) << c.root;
    // Each root fails at a different step, in the order of the checks: no path, no parent folder,
    // no lock folder.
    EXPECT_NE(s.unguarded.find(c.problem), std::string::npos) << s.unguarded;
    EXPECT_NE(s.unguarded.find("所以这一个不启动。"), std::string::npos) << s.unguarded;
  }
  // The refusal came before anything was created; a folder here would mean that a home folder had
  // been invented.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "missing"));
  vt_test::SetEnv("MARROWBAY_ALLOW_MULTI_RUN", "1");
  // The same root that was refused above passes with the switch on, still without a lock, because
  // the switch is looked at first.
  RunSingleton off = AcquireRunSingletonAt(tmp_ / "blocked", cfg_, io_);
  vt_test::UnsetEnv("MARROWBAY_ALLOW_MULTI_RUN");
  EXPECT_TRUE(off.unguarded.empty()) << off.unguarded;
  EXPECT_FALSE(off.locked);
}

// Several starters meet the same dead lock at once: exactly one runs.
TEST_F(RunSingletonTest, ConcurrentStartersOverADeadLockExactlyOneWins) {
  constexpr int kStarters = 8;
  Plant(DeadOwner());
  // Each starter reads and writes the lock on its own, as separate
  // processes would; the file is what they race for.
  std::latch go(kStarters);
  // Without this second meeting point the winner could release before a slow starter looked, and
  // that one would rightly win too, making two.
  std::latch answered(kStarters);
  // Guards `answers`, the one string that the threads append to.
  std::mutex mu;
  std::string answers;
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&] {
      go.arrive_and_wait();
      // Each starter has its own streams, so a takeover notice can be traced to the thread that
      // printed it.
      std::ostringstream o, e;
      Io io{o, e};
      RunSingleton s = AcquireRunSingletonAt(tmp_.path(), cfg_, io);
      // A starter that lost the race must not have said it takes the lock over.
      bool claimed_takeover = e.str().find("接管") != std::string::npos;
      {
        std::lock_guard<std::mutex> lock(mu);
        // W stands for a start that was not refused as busy, R for a quiet refusal, r for a
        // refusal after claiming the takeover.
        answers.push_back(s.busy ? (claimed_takeover ? 'r' : 'R') : 'W');
      }
      // Hold the lock until every starter has answered.
      answered.arrive_and_wait();
      // Called by winner and losers alike; for the losers it does nothing.
      s.release();
    });
  }
  for (auto& t : starters) t.join();
  // Every starter has to have answered before the counts below mean anything.
  ASSERT_EQ(answers.size(), static_cast<size_t>(kStarters));
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 'W'), 1) << answers;
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 'r'), 0) << answers;
  EXPECT_FALSE(std::filesystem::exists(LockFor(cfg_)));  // the winner released it
}

TEST(BusyMessage, GoldenText) {
  runlock::Owner o;
  o.pid = 4242;
  o.started_at = base::Time::FromUnix(1797235503, 0, 8 * 3600);
  o.workspace = "ws-1";
  o.path = "/home/ana/proj";
  o.binary = "/opt/old/vantrel";
  Config cfg;
  // The blanks around the id have to be gone in the line about the configuration.
  cfg.ws = " ws-1 ";
  cfg.path = "/home/ana/proj";
  // 26 h 3 min 9.4 s after the start, which rounds to 26h3m9s. The offset is 0 while the start
  // carries eight hours, so the elapsed time has to come from the instants and not from the clock
  // readings.
  base::Time now = base::Time::FromUnix(1797235503 + 26 * 3600 + 3 * 60 + 9, 400000000, 0);
  // Our own path differs from the recorded one, which brings in the warning about two binaries.
  std::string text = BusyMessage("/r/locks/run-abc.lock", "它还活着", &cfg, o, now, "/usr/bin/vantrel");
  EXPECT_EQ(text,
            "这个工作区已经有一个执行体在跑，所以这一个不启动。\n"
            "\n"
            "  已经在跑的：pid 4242 · 起于 2026-12-14 16:05:03（到现在 26h3m9s）\n"
            "  它是哪个二进制：/opt/old/vantrel\n"
            "     ⚠️ 和你现在敲的这个**不是同一个文件**。历史上「旧二进制的常驻抢先领走任务」就是这么发生的 —— 先确认哪个是新的。\n"
            "  它服务的：工作区 ws-1 · 目录 /home/ana/proj\n"
            "  凭什么说它还活着：它还活着\n"
            "  锁文件：/r/locks/run-abc.lock\n"
            "\n"
            "为什么要挡：两个执行体会抢同一批任务，谁先认领谁拿走。历史上一个旧二进制的常驻抢先领走了任务，\n"
            "它起的 Runtime 不带 gradle 放行，任务被审批拦下卡死 —— 而屏幕上完全看不出来。\n"
            "\n"
            "下一步（挑一个）：\n"
            "  · 就用已经在跑的那个 —— 什么都不用做，它一直在接活\n"
            "  · 想换成这一个：先 `kill 4242`，再跑一次这条命令（锁会自动接管）\n"
            "  · 想让**另一个工作区/另一个目录**也常驻：那本来就允许，闸只按「工作区 id + 工作目录」算，换一个就不会撞\n"
            "  · 你这次要起的是：工作区 ws-1 · 目录 /home/ana/proj\n"
            "  · 并发不够不是这里的问题：一个执行体内部能同时跑几条由 `--max-parallel` 决定，加进程不会让它变快，只会互相抢单\n");

  // No owner read, no configuration; a hostile binary path is neutralised.
  runlock::Owner none;
  std::string bare = BusyMessage("/l", "刚刚有另一个执行体在同一时刻抢到了这把锁", nullptr, none, now, "");
  EXPECT_NE(bare.find("  锁文件在但读不出持有者：刚刚有另一个执行体在同一时刻抢到了这把锁\n"), std::string::npos);
  // Without a pid there is nothing to stop, so the advice to replace the running one is left out.
  EXPECT_EQ(bare.find("kill"), std::string::npos);
  EXPECT_EQ(bare.find("你这次要起的是"), std::string::npos);
  // Holds an escape sequence that would change a terminal's title if it were printed raw.
  o.binary = "/tmp/\x1b]0;pwned\x07";
  std::string evil = BusyMessage("/l", "r", nullptr, o, now, "/tmp/\x1b]0;pwned\x07");
  // Neither control character may survive in any part of the text.
  EXPECT_EQ(evil.find('\x1b'), std::string::npos);
  EXPECT_EQ(evil.find('\x07'), std::string::npos);
}

TEST(FormatLocalStamp, UsesTheRecordedOffset) {
  EXPECT_EQ(FormatLocalStamp(base::Time::FromUnix(1797235503, 0, 0)), "2026-12-14 08:05:03");
  // Ten hours back from 08:05:03 crosses midnight, so the date has to change along with the hour.
  EXPECT_EQ(FormatLocalStamp(base::Time::FromUnix(1797235503, 0, -10 * 3600)), "2026-12-13 22:05:03");
  // 2000 is divisible by 400 and so keeps its leap day, which is also the last day of an era in
  // the calculation.
  EXPECT_EQ(FormatLocalStamp(base::Time::FromUnix(951782400, 0, 0)), "2000-02-29 00:00:00");
}

}  // namespace
}  // namespace front
