/*
 * Exercises the start-up cleaning against real files in a temporary root, at a fixed moment, so
 * that ages and written bytes can be compared exactly. Tests plant verdicts, session links, locks
 * or temporary files, set their file times back where age matters, run one pass or the whole
 * start-up, and then check the returned sentences and what is left on disk. The whole-start-up
 * tests also read the stamp and the captured error stream, which the fixture holds. The session
 * sweep tests differ in that they depend on real folder times, so they sleep before a sweep that
 * should be recorded.
 */
#include "front/local_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/json.h"
#include "front/front_test_util.h"
#include "front/runlock.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace front {
namespace {

namespace fs = std::filesystem;
using testing_util::DeadPid;
using testing_util::TempRoot;

// Two builds that differ in every field, so a stamp written by one is seen as foreign by the
// other. The stamp stores them joined with bars, as in "1.0.2|202612140000|5eedc0de0001".
const base::BuildStamps kBuild{"1.0.2", "202612140000", "5eedc0de0001"};
const base::BuildStamps kNextBuild{"1.0.3", "202701010000", "feedfacecafe"};
// This is 2026-12-14 16:05:03 at UTC+8. The explicit offset keeps the golden stamp text
// independent of the machine's time zone.
const base::Time kNow = base::Time::FromUnix(1797235503, 0, 8 * 3600);

// Ages are counted back from kNow, not from the real clock, so they match the `now` that the
// passes are given.
base::Time Ago(std::chrono::seconds d) { return kNow.Add(-d); }

// Sets access and modification time alike. It must come after the last write to the file, since a
// write would move the time back to the real clock.
void SetMtime(const std::string& path, const base::Time& t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t.unix_sec;
  ts[0].tv_nsec = ts[1].tv_nsec = t.nsec;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Each test gets its own root and streams. `settle_` is a member so that a derived fixture or a
// single test can change how long folders must rest before a sweep is recorded.
class LocalStateTest : public ::testing::Test {
 protected:
  // A missing file reads as empty text, so a comparison fails with a readable difference. Stamp()
  // has no such fallback and needs a stamp that parses.
  std::string StampBytes() { return platform::ReadFile(tmp_ / "local_state.json").value_or(""); }
  base::Json Stamp() { return *base::ParseJson(StampBytes()); }
  // Passes an empty evict function, the case in which no in-process verdict cache has to be told.
  // The default `now` is the same at every call, so tests that need distinct runs pass their own.
  void Run(const base::BuildStamps& b = kBuild, base::Time now = kNow) {
    EnsureLocalRuntimeStateAt(tmp_.path(), b, now, io_, {}, settle_);
  }
  // How long the session sweep's folders must have been still.
  std::chrono::nanoseconds settle_ = kSessionSweepSettle;
  // A lock of a dead executor, last written `age` ago.
  std::string PlantDeadLock(const std::string& name, std::chrono::seconds age, int64_t pid = DeadPid()) {
    // The age is planted twice, in the owner's start time and in the file's modification time, so
    // the lock looks equally old by either.
    runlock::Owner o;
    o.pid = pid;
    o.started_at = Ago(age);
    tmp_.Write("locks/" + name, runlock::Serialize(o));
    SetMtime(tmp_ / ("locks/" + name), Ago(age));
    return tmp_ / ("locks/" + name);
  }

  TempRoot tmp_;
  std::ostringstream out_, err_;
  Io io_{out_, err_};
};

// Covers three starts: none before, the same build an hour later, and a new build. The middle one
// must not even refresh "at", so an ordinary start leaves the file byte for byte as it was.
TEST_F(LocalStateTest, FirstStartWritesTheStampQuietlyAndLaterStartsLeaveIt) {
  Run();
  EXPECT_EQ(err_.str(), "");
  // With no earlier stamp the run has from_schema 0, and both from_build and actions are left out
  // rather than written empty.
  EXPECT_EQ(StampBytes(),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"build\": \"1.0.2|202612140000|5eedc0de0001\",\n"
            "  \"at\": \"2026-12-14T16:05:03+08:00\",\n"
            "  \"runs\": [\n"
            "    {\n"
            "      \"at\": \"2026-12-14T16:05:03+08:00\",\n"
            "      \"from_schema\": 0,\n"
            "      \"to_schema\": 1,\n"
            "      \"to_build\": \"1.0.2|202612140000|5eedc0de0001\"\n"
            "    }\n"
            "  ]\n"
            "}");
  auto st = platform::StatPath(tmp_ / "local_state.json");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode & 0777, 0600u);

  std::string before = StampBytes();
  Run(kBuild, kNow.Add(std::chrono::hours(1)));
  EXPECT_EQ(StampBytes(), before);

  // A new build adds a run naming the old one, still quietly.
  Run(kNextBuild, kNow.Add(std::chrono::hours(2)));
  EXPECT_EQ(err_.str(), "");
  base::Json s = Stamp();
  EXPECT_EQ(s["build"], "1.0.3|202701010000|feedfacecafe");
  // The run is appended, so index 0 is still the first start and index 1 is the upgrade.
  ASSERT_EQ(s["runs"].size(), 2u);
  EXPECT_EQ(s["runs"][1]["from_schema"], 1);
  EXPECT_EQ(s["runs"][1]["from_build"], "1.0.2|202612140000|5eedc0de0001");
  EXPECT_FALSE(s["runs"][1].contains("actions"));
}

// A broken stamp must not stop the start: it reads as schema 0, and the pass then replaces it with
// a good one whose first run says it came from 0. An empty path gives the same empty stamp.
TEST_F(LocalStateTest, UnreadableStampCountsAsNone) {
  tmp_.Write("local_state.json", "not json");
  EXPECT_EQ(ReadLocalStateStamp(tmp_ / "local_state.json").schema, 0);
  Run();
  EXPECT_EQ(Stamp()["runs"][0]["from_schema"], 0);
  EXPECT_EQ(ReadLocalStateStamp("").schema, 0);
}

// The limit is seven days and includes its end: at 168 hours a verdict is dropped, at 167 it is
// kept. A reason that names a deadline or a cancellation is matched without regard to case and
// quoted in lower case. That rule comes before the time check, as the cancelled case has no time
// and still gets the cancellation sentence.
TEST(ToolChannelVerdictUnusable, AgeAndFailureRules) {
  struct Case {
    std::string why;
    base::Time at;
    bool unusable;
    std::string text;
  } cases[] = {
      {"probe: Context Deadline Exceeded", Ago(std::chrono::minutes(1)), true,
       "受控通道探针的结论「ok」建立在一次「context deadline exceeded」上 —— 那是关于我们这个进程的事实，不是关于 codex "
       "的事实，已判无效，下一趟重新真探"},
      {"context canceled", base::Time{}, true,
       "受控通道探针的结论「ok」建立在一次「context canceled」上 —— 那是关于我们这个进程的事实，不是关于 codex "
       "的事实，已判无效，下一趟重新真探"},
      {"fine", Ago(std::chrono::hours(24 * 7)), true, "受控通道探针缓存里 codex/write 那行已经过了最长保质期，已清掉"},
      {"fine", Ago(std::chrono::hours(24 * 7 - 1)), false, ""},
      {"fine", base::Time{}, true,
       "受控通道探针缓存里有一行没有时刻（codex/write）—— 它永远算不出年龄、结构上不可能再命中，已清掉"},
  };
  for (const auto& c : cases) {
    auto [text, unusable] = ToolChannelVerdictUnusable(kNow, "codex", "write", "ok", c.why, c.at);
    EXPECT_EQ(unusable, c.unusable) << c.why;
    EXPECT_EQ(text, c.text) << c.why;
  }
}

// One entry is an hour old and stays, the other is eight days old and goes. The old one has no
// "why" field, which must not make the whole file count as undecodable.
TEST_F(LocalStateTest, ProbeCacheDropsUnusableVerdictsAndForgetsThemInProcess) {
  std::string fresh = base::FormatRFC3339Nano(Ago(std::chrono::hours(1)));
  std::string old = base::FormatRFC3339Nano(Ago(std::chrono::hours(24 * 8)));
  tmp_.Write("tool_channel_probe.json",
             "{\"z/read\": {\"kind\": \"z\", \"tier\": \"read\", \"state\": \"ok\", \"why\": \"\", \"at\": \"" + fresh +
                 "\", \"extra\": 1},"
                 "\"a/write\": {\"kind\": \"a\", \"tier\": \"write\", \"state\": \"ok\", \"at\": \"" +
                 old + "\"}}");
  std::vector<std::string> evicted;
  auto actions =
      HygieneToolChannelProbeCache(tmp_.path(), kNow, [&](const std::string& key) { evicted.push_back(key); });
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], "受控通道探针缓存里 a/write 那行已经过了最长保质期，已清掉");
  // Only the dropped key is passed on. Without this call a process could go on using a verdict
  // that the file no longer holds.
  EXPECT_EQ(evicted, std::vector<std::string>{"a/write"});
  base::Json left = *base::ParseJson(*platform::ReadFile(tmp_ / "tool_channel_probe.json"));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left["z/read"]["extra"], 1);  // kept entries keep their fields
  // Nothing more to drop: the file is not rewritten.
  EXPECT_TRUE(HygieneToolChannelProbeCache(tmp_.path(), kNow, {}).empty());
}

// The three inputs fail at different depths: an array instead of an object, an object whose value
// is not an object, and text that is not JSON. One bad entry is enough to reset the whole file.
TEST_F(LocalStateTest, ProbeCacheThatIsNotAnObjectIsReset) {
  for (std::string bad : {"[1,2]", "{\"k\": 3}", "garbage"}) {
    tmp_.Write("tool_channel_probe.json", bad);
    auto actions = HygieneToolChannelProbeCache(tmp_.path(), kNow, {});
    ASSERT_EQ(actions.size(), 1u) << bad;
    EXPECT_EQ(actions[0], "受控通道探针缓存整份解不开（旧格式或写坏了）—— 已重置为空，下一趟重新真探");
    EXPECT_EQ(*platform::ReadFile(tmp_ / "tool_channel_probe.json"), "{}\n");
  }
  // The reset leaves an empty object, which is valid, so the next start has nothing to report and
  // the message does not come back every time.
  EXPECT_TRUE(HygieneToolChannelProbeCache(tmp_.path(), kNow, {}).empty());
}

// A home counts as gone when it is missing or is a plain file. A blank link names no home, so it
// proves nothing and its session stays.
TEST_F(LocalStateTest, SessionsPointingAtVanishedHomesAreForgotten) {
  fs::create_directories(tmp_ / "runtime-homes/codex-1");
  tmp_.Write("runtime-homes/not-a-dir", "x");
  struct Session {
    std::string name, home;
    bool kept;
  } sessions[] = {
      {"s-live", tmp_ / "runtime-homes/codex-1", true},
      {"s-blank", "  \n", true},
      {"s-file", tmp_ / "runtime-homes/not-a-dir", false},
      {"s-gone", tmp_ / "runtime-homes/claude-code-0123456789abcdef", false},
  };
  for (const auto& s : sessions) {
    tmp_.Write("sessions/" + s.name, "session-id");
    tmp_.Write("sessions/" + s.name + ".task", "task-id");
    tmp_.Write("sessions/" + s.name + ".home", s.home);
  }
  fs::create_directories(tmp_ / "sessions/folder.home");  // a folder is not a session file
  auto actions = HygieneStaleRuntimeSessions(tmp_.path());
  ASSERT_EQ(actions.size(), 2u);
  // The sentences are the same up to the home's name, so sorting puts "claude-code-…" before
  // "not-a-dir", although the sessions were planted the other way round.
  EXPECT_EQ(actions[0],
            "一串 Runtime 会话 id 指着一个已经不存在的长住 HOME（claude-code-0123456789abcdef）—— "
            "已忘掉，同一家会开一段新会话继续（任务的目标/计划/CURRENT 不动）");
  EXPECT_NE(actions[1].find("（not-a-dir）"), std::string::npos);
  for (const auto& s : sessions) {
    // The id, its task and its home link go or stay together; a leftover part would describe a
    // session that no longer exists.
    for (std::string suffix : {"", ".task", ".home"}) {
      EXPECT_EQ(fs::exists(tmp_ / ("sessions/" + s.name + suffix)), s.kept) << s.name << suffix;
    }
  }
  EXPECT_TRUE(fs::is_directory(tmp_ / "sessions/folder.home"));
}

// The start-up form of the session sweep, which skips while sessions/ and
// runtime-homes/ are as a clean sweep left them.
class SessionSweepTest : public LocalStateTest {
 protected:
  // File times are coarse (a clock tick); the settle time must exceed it.
  SessionSweepTest() { settle_ = std::chrono::milliseconds(20); }

  std::string Home(const std::string& name) { return tmp_ / ("runtime-homes/" + name); }
  void Link(const std::string& session, const std::string& home) {
    tmp_.Write("sessions/" + session, "session-id");
    tmp_.Write("sessions/" + session + ".home", home);
  }
  bool Linked(const std::string& session) { return fs::exists(tmp_ / ("sessions/" + session + ".home")); }
  bool Marked() { return fs::exists(SessionSweepMarksPath(tmp_.path())); }
  std::vector<std::string> Sweep() { return HygieneStaleRuntimeSessionsIfChanged(tmp_.path(), settle_); }
  // Sleeps 40 ms, twice the fixture's settle time of 20 ms. The wait has to be real because the
  // sweep takes no `now` and kNow cannot stand in for it.
  static void Still() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }
  // A clean sweep that leaves the marks, and a second one that skips.
  void SettleClean() {
    Still();
    ASSERT_TRUE(Sweep().empty());
    ASSERT_TRUE(Marked());
    ASSERT_TRUE(Sweep().empty());
  }
};

// Rewriting a link in place serves as a probe: had the second sweep read the links, it would have
// found the missing home and forgotten s1.
TEST_F(SessionSweepTest, SkipsWhileBothFoldersAreUnchanged) {
  fs::create_directories(Home("codex-1"));
  Link("s1", Home("codex-1"));
  SettleClean();
  // The skip is real: a link rewritten in place (which leaves sessions/ as
  // it was) is not read again. The session store replaces files instead.
  {
    std::ofstream f(tmp_ / "sessions/s1.home", std::ios::in | std::ios::out | std::ios::trunc);
    f << Home("codex-gone");
  }
  EXPECT_TRUE(Sweep().empty());
  EXPECT_TRUE(Linked("s1"));
}

// Each half touches one of the two marked folders. Adding s3 changes sessions/, and removing
// codex-2 changes runtime-homes/, so either change alone must end the skipping.
TEST_F(SessionSweepTest, NewLinkOrVanishedHomeAfterASkipIsNoticed) {
  fs::create_directories(Home("codex-1"));
  fs::create_directories(Home("codex-2"));
  Link("s1", Home("codex-1"));
  Link("s2", Home("codex-2"));
  SettleClean();
  Link("s3", Home("codex-never"));  // a new link to a home that is not there
  EXPECT_EQ(Sweep().size(), 1u);
  EXPECT_FALSE(Linked("s3"));
  EXPECT_TRUE(Linked("s1"));

  // The sweep that forgot s3 removed something and so was not recorded. Another clean one is
  // needed before the next change can be tested against fresh marks.
  SettleClean();
  fs::remove_all(Home("codex-2"));  // a home removed after a skipped sweep
  EXPECT_EQ(Sweep().size(), 1u);
  EXPECT_FALSE(Linked("s2"));
  EXPECT_TRUE(Linked("s1"));
  SettleClean();
}

// In the first three cases the home exists, but it could vanish without runtime-homes/ itself
// changing, so marks would hide the loss. In the fourth the sweep removed a link, which changes
// sessions/.
TEST_F(SessionSweepTest, DoubtfulSweepsAreNeverRecorded) {
  struct Case {
    const char* what;
    std::function<void()> setup;
  } cases[] = {
      {"home nested below runtime-homes",
       [this] {
         fs::create_directories(Home("deep/codex-1"));
         Link("s1", Home("deep/codex-1"));
       }},
      {"home outside runtime-homes",
       [this] {
         fs::create_directories(tmp_ / "elsewhere/codex-1");
         Link("s1", tmp_ / "elsewhere/codex-1");
       }},
      {"home through a symbolic link",
       [this] {
         fs::create_directories(tmp_ / "elsewhere/codex-1");
         fs::create_directories(tmp_ / "runtime-homes");
         fs::create_directory_symlink(tmp_ / "elsewhere/codex-1", Home("codex-1"));
         Link("s1", Home("codex-1"));
       }},
      {"something was forgotten", [this] { Link("s1", Home("codex-gone")); }},
  };
  for (auto& c : cases) {
    // The three folders are cleared so that a link from the case before cannot decide the result.
    // The marks file lies outside them, so one written by an earlier case would still be seen
    // here.
    fs::remove_all(tmp_ / "sessions");
    fs::remove_all(tmp_ / "runtime-homes");
    fs::remove_all(tmp_ / "elsewhere");
    c.setup();
    Still();
    Sweep();
    EXPECT_FALSE(Marked()) << c.what;
  }
  // The nested home of the first case: its removal leaves runtime-homes/
  // unchanged, and is still noticed.
  fs::remove_all(tmp_ / "sessions");
  fs::create_directories(Home("deep/codex-1"));
  Link("s1", Home("deep/codex-1"));
  Still();
  // Two sweeps in a row find nothing, and the second must not become a reason to skip the third,
  // which has to see that the home is gone.
  EXPECT_TRUE(Sweep().empty());
  EXPECT_TRUE(Sweep().empty());
  fs::remove_all(Home("deep/codex-1"));
  EXPECT_EQ(Sweep().size(), 1u);

  // Folders changed a moment ago are not trusted yet (file times are coarse).
  settle_ = std::chrono::hours(1);
  fs::create_directories(Home("codex-1"));
  Link("s1", Home("codex-1"));
  EXPECT_TRUE(Sweep().empty());
  EXPECT_FALSE(Marked());
}

// The links hold absolute paths under the old root, so after the move they name nothing. The
// recorded path is what tells the two roots apart.
TEST_F(SessionSweepTest, MovedRootIsSweptAgain) {
  fs::create_directories(Home("codex-1"));
  Link("s1", Home("codex-1"));
  SettleClean();
  // The whole root moves: inodes and times stay, the recorded homes are gone.
  std::string moved = tmp_.path() + "-moved";
  fs::rename(tmp_.path(), moved);
  auto actions = HygieneStaleRuntimeSessionsIfChanged(moved);
  // The root goes back before the checks because Linked() looks under the fixture's original path.
  fs::rename(moved, tmp_.path());
  EXPECT_EQ(actions.size(), 1u);
  EXPECT_FALSE(Linked("s1"));
}

// The second start has the same build and the same `now`, so the stamp can differ only because a
// run with an action was added.
TEST_F(SessionSweepTest, StartUpPassUsesTheSkip) {
  fs::create_directories(Home("codex-1"));
  Link("s1", Home("codex-1"));
  Still();
  Run();
  ASSERT_TRUE(Marked());
  std::string stamp = StampBytes();
  fs::remove_all(Home("codex-1"));
  Run();
  EXPECT_FALSE(Linked("s1"));
  EXPECT_NE(err_.str().find("（codex-1）"), std::string::npos);
  EXPECT_NE(StampBytes(), stamp);
}

// The locks at 59 and 61 minutes lie on either side of the one-hour limit. The live lock carries
// this process's own pid and stays although it is 30 days old: age alone is not enough, the owner
// must be dead too.
TEST_F(LocalStateTest, DeadRunLocksOlderThanAnHourAreRemoved) {
  int64_t dead = DeadPid();
  std::string young = PlantDeadLock("run-young.lock", std::chrono::minutes(59));
  std::string old = PlantDeadLock("run-old.lock", std::chrono::minutes(61), dead);
  std::string live = PlantDeadLock("run-live.lock", std::chrono::hours(24 * 30), platform::CurrentPid());
  tmp_.Write("locks/run-empty.lock", "");
  SetMtime(tmp_ / "locks/run-empty.lock", Ago(std::chrono::hours(5)));
  auto actions = HygieneDeadRunLocks(tmp_.path(), kNow);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], "一把旧执行体的 run 锁（pid " + std::to_string(dead) + "，dead）已经没有主人了 —— 已收掉");
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(tmp_ / "locks/run-empty.lock"));  // unreadable locks are not the hygiene's to judge
}

// The names follow three shapes with the writer's pid in them: ".tmp-<pid>-<n>-<hex>",
// ".tmp-<pid>-<n>" and ".moving-<pid>". "notes.tmp-x" has no pid after the mark, so no writer can
// be looked up and the file is left alone.
TEST_F(LocalStateTest, TemporaryFilesOfKilledWritersAreRemoved) {
  const std::string dead = std::to_string(DeadPid());
  const std::string me = std::to_string(platform::CurrentPid());
  const std::string prot = tmp_.path() + "-protected";
  struct Case {
    std::string path;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {prot + "/.config.json.tmp-" + dead + "-3-0badc0de", std::chrono::minutes(2), true},
      {prot + "/workspaces/.ws-1.json.tmp-" + dead + "-0-00000001", std::chrono::hours(5), true},
      {tmp_ / ("locks/run-0123456789abcdef.lock.tmp-" + dead + "-4711"), std::chrono::hours(1), true},
      {tmp_ / (".local_state.json.tmp-" + dead + "-0-12345678"), std::chrono::minutes(2), true},
      {prot + "/config.json.moving-" + dead, std::chrono::minutes(2), true},
      // Its writer may still be at it: too young, or the writer runs.
      {prot + "/.config.json.tmp-" + dead + "-9-0badc0de", std::chrono::seconds(30), false},
      {prot + "/.config.json.tmp-" + me + "-1-0badc0de", std::chrono::hours(5), false},
      // Not one of ours.
      {tmp_ / "notes.tmp-x", std::chrono::hours(5), false},
      {tmp_ / "config.json", std::chrono::hours(5), false},
  };
  for (const auto& c : cases) {
    fs::create_directories(fs::path(c.path).parent_path());
    // The unnamed stream closes at the end of this statement, so its flush happens before the age
    // is set and cannot undo it.
    std::ofstream(c.path) << R"({"token":"secret"})";
    SetMtime(c.path, Ago(c.age));
  }
  auto actions = HygieneStaleTempFiles(tmp_.path(), kNow);
  ASSERT_EQ(actions.size(), 1u);
  // Searching from position 0 and expecting 0 makes this a test of the beginning only. The five
  // are the entries marked as removed, reported in a single sentence.
  EXPECT_EQ(actions[0].rfind("被打断的写入留下了 5 个临时文件（", 0), 0u) << actions[0];
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(HygieneStaleTempFiles(tmp_.path(), kNow).empty());
}

// The build does not change after the first start, so the later runs are recorded only because
// each one removed a lock.
TEST_F(LocalStateTest, CleaningStartupsReportAndKeepTheLastFiveRuns) {
  for (int i = 0; i < 6; ++i) {
    PlantDeadLock("run-" + std::to_string(i) + ".lock", std::chrono::hours(2));
    // Cleared in each round, or the report of an earlier round would satisfy the check below.
    err_.str("");
    Run(kBuild, kNow.Add(std::chrono::seconds(i)));
    EXPECT_NE(err_.str().find("已经没有主人了 —— 已收掉"), std::string::npos) << i;
  }
  base::Json s = Stamp();
  ASSERT_EQ(s["runs"].size(), 5u);
  // Six runs were made at kNow plus 0 to 5 seconds. Keeping five drops the oldest, so the list now
  // starts at plus 1 and index 4 is the newest.
  EXPECT_EQ(s["runs"][0]["at"], base::FormatRFC3339Nano(kNow.Add(std::chrono::seconds(1))));
  EXPECT_EQ(s["runs"][4]["actions"].size(), 1u);
}

// Action texts can contain names taken from disk, so an escape byte must come out as the visible
// text "\x1b" and not reach the terminal as a control sequence.
TEST(PrintLocalStateEvidence, GoldenReport) {
  LocalStateRun run;
  run.from_build = "1.0.1|x|y";
  run.to_build = "1.0.2|x|y";
  run.actions = {"第一件", "bad\x1b[2Jname"};
  std::ostringstream out, err;
  Io io{out, err};
  PrintLocalStateEvidence(run, io);
  EXPECT_EQ(err.str(),
            "⟳ MarrowBay：升级后清理了本机**可自动重建**的运行态（1.0.1|x|y → 1.0.2|x|y）\n"
            "   · 第一件\n"
            "   · bad\\x1b[2Jname\n"
            "   工作区 / 任务 / 计划 / 权限 / 凭据 / 交付物一个字节都没动。\n");
  // With equal builds the headline leaves out the "old → new" part, as there was no change of
  // build to show.
  run.from_build = run.to_build;
  std::ostringstream err2;
  Io io2{out, err2};
  PrintLocalStateEvidence(run, io2);
  EXPECT_EQ(err2.str().substr(0, err2.str().find('\n')), "⟳ MarrowBay：升级后清理了本机**可自动重建**的运行态");
}

TEST(RuntimeHomeDirForTask, NamesTheKeptHome) {
  // The length is given because the text contains NULs and would otherwise end after "codex": 5 +
  // 1 + 2 + 1 + 8 = 17 bytes. The call below passes padded and capitalised arguments, so the same
  // hash also shows that they are trimmed and the kind is put in lower case.
  std::string expect_hash = base::Sha256Hex(std::string("codex\0/w\0task:t-1", 17)).substr(0, 16);
  EXPECT_EQ(RuntimeHomeDirForTask("/r", " Codex ", " /w ", " t-1 "), "/r/runtime-homes/codex-" + expect_hash);
  EXPECT_EQ(RuntimeHomeDirForTask("", "codex", "/w", "t"), "");
  EXPECT_EQ(RuntimeHomeDirForTask("/r", " ", "/w", "t"), "");
  EXPECT_EQ(RuntimeHomeDirForTask("/r", "codex", "/w", ""), "");
}

}  // namespace
}  // namespace front
