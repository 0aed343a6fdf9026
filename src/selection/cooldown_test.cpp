/*
 * Exercises the cooldown bounds, the ledger file and its locking on real files in a temporary
 * folder. Cooldown times are passed in as fixed values around one moment, so no test waits for a
 * cooldown to run out; lock waits and lock ages do use real time. Several ledgers on one path
 * stand for separate processes, and real process copies check that concurrent writers keep each
 * other's rows. Warnings are collected, because they are the visible sign of a recovery or a
 * failure.
 */
#include "selection/cooldown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "front/front_test_util.h"
#include "platform/liveness.h"
#include "platform/process_copy.h"
#include "tests/support/os_helpers.h"

namespace selection {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Time kAt = base::Time::FromUnix(1773122400, 0, 8 * 3600);  // 2026-03-10 14:00 +08:00

std::string Fmt(const base::Time& t) { return base::FormatRFC3339Nano(t); }

TEST(CooldownUntilTest, Bounds) {
  struct Case {
    std::string reason;
    std::string until, provider, source;
  };
  // The cases sit on and around each limit. 09:00Z is 17:00 at +08:00, three hours after kAt, and
  // is kept in the provider's own zone. 05:00Z is an hour before kAt and 06:00Z is kAt itself, so
  // both fall back to 14:30. 60 seconds and 24 hours lie exactly on the limits and still count as
  // the provider's time.
  const std::vector<Case> cases = {
      {"usage limit reached", "2026-03-10T14:30:00+08:00", "0001-01-01T00:00:00Z", "default_30min"},
      {"retry-after: 10", "2026-03-10T14:01:00+08:00", "2026-03-10T14:00:10+08:00", "floored_1min"},
      {"Retry-After: 60", "2026-03-10T14:01:00+08:00", "2026-03-10T14:01:00+08:00", "provider"},
      {"resets at 2026-03-10T09:00:00Z", "2026-03-10T09:00:00Z", "2026-03-10T09:00:00Z", "provider"},
      {"try again in 3 days", "2026-03-11T14:00:00+08:00", "2026-03-13T14:00:00+08:00", "capped_24h"},
      {"try again in 24 hours", "2026-03-11T14:00:00+08:00", "2026-03-11T14:00:00+08:00", "provider"},
      {"resets at 2026-03-10T05:00:00Z", "2026-03-10T14:30:00+08:00", "2026-03-10T05:00:00Z", "past_ignored"},
      {"resets at 2026-03-10T06:00:00Z", "2026-03-10T14:30:00+08:00", "2026-03-10T06:00:00Z", "past_ignored"},
      {"retry in 99999999999999999999 days", "2026-03-11T14:00:00+08:00", "", "capped_24h"},
  };
  for (const auto& c : cases) {
    CooldownEnd e = CooldownUntil(c.reason, kAt);
    EXPECT_EQ(Fmt(e.Until), c.until) << c.reason;
    // An empty expectation leaves the provider's time unchecked: the huge day count fits no 64-bit
    // integer, and what matters is that the cooldown is capped.
    if (!c.provider.empty()) {
      EXPECT_EQ(Fmt(e.ProviderUntil), c.provider) << c.reason;
    }
    EXPECT_EQ(e.Source, c.source) << c.reason;
  }
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vt_test::MakeTempFolder("vt-cooldown-");
    ASSERT_FALSE(dir_.empty());
    // The cfg folder is not created here, so the first Note has to make it.
    path_ = dir_ + "/cfg/runtime_cooldown.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call gives a separate ledger on the same file and the same warning list. A shorter wait
  // keeps tests with a held lock quick.
  CooldownLedger Ledger(std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    LedgerOptions o;
    o.path = path_;
    o.lockWait = wait;
    o.warn = [this](const std::string& m) { warnings_.push_back(m); };
    return CooldownLedger(o);
  }
  std::string File() const {
    auto r = platform::ReadFile(path_);
    return r.ok() ? *r : "<missing>";
  }
  void Write(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Names whatever lies beside the ledger: locks, temporary files and files kept aside. The folder
  // must exist by then, since the iterator throws otherwise.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(path_).parent_path())) {
      const std::string n = e.path().filename().string();
      if (n != "runtime_cooldown.json") out.push_back(n);
    }
    return out;
  }

  std::string dir_, path_;
  std::vector<std::string> warnings_;
};

TEST_F(LedgerTest, NoteCoolClearAndFileForm) {
  CooldownLedger l = Ledger();
  CooldownRow row = l.Note(" Claude ", "You've hit your usage limit · resets at 2026-03-10T09:00:00Z", kAt);
  EXPECT_EQ(row.Kind, "claude");
  EXPECT_EQ(row.UntilSource, "provider");
  // Compared byte for byte: one blank per level, fixed key order, times in the zone they were
  // given in and no line feed at the end.
  EXPECT_EQ(File(),
            "[\n {\n  \"kind\": \"claude\",\n  \"reason\": \"You've hit your usage limit · resets at "
            "2026-03-10T09:00:00Z\",\n  \"at\": \"2026-03-10T14:00:00+08:00\",\n  \"until\": \"2026-03-10T09:00:00Z\",\n"
            "  \"provider_until\": \"2026-03-10T09:00:00Z\",\n  \"until_source\": \"provider\"\n }\n]");
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Leftovers().empty()) << "no lock or temporary file stays behind";

  // Another ledger on the same file (as another process) sees the row.
  CooldownLedger other = Ledger();
  // 14:59 against an end of 09:00Z, which is 17:00 in the same zone; the kind is folded, so its
  // case does not matter.
  auto cooling = other.CoolingDown("CLAUDE", kAt.Add(minutes(59)));
  ASSERT_TRUE(cooling.has_value());
  EXPECT_EQ(cooling->Reason, row.Reason);
  EXPECT_FALSE(other.CoolingDown("codex", kAt).has_value());

  // At exactly its end the row is gone, and removed from the file.
  EXPECT_FALSE(other.CoolingDown("claude", row.Until).has_value());
  // Removing the last row leaves an empty array, not a missing file.
  EXPECT_EQ(File(), "[]");

  l.Note("codex", "first", kAt);
  l.Note("codex", "second", kAt);
  auto rows = l.Load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows["codex"].Reason, "second");
  l.Clear("Codex");
  EXPECT_TRUE(l.Load().empty());
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
}

TEST_F(LedgerTest, BadFilesAreKeptAside) {
  struct Case {
    std::string name, content, warning;
  };
  // Each file is unusable for another reason. The last one is valid JSON, but its 5242882 bytes
  // exceed the default limit of 4194304.
  const std::vector<Case> cases = {
      {"invalid JSON", "[{\"kind\": ", "额度冷却台账解不开"},
      {"newer version", R"({"version": 2, "rows": []})", "顶层不是数组"},
      {"wrong field type", R"([{"kind": "codex", "until": 5}])", "字段 until 不是文本"},
      {"huge", "[" + std::string(5u << 20, ' ') + "]", "超过上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path_).parent_path());
    warnings_.clear();
    Write(path_, c.content);
    CooldownLedger l = Ledger();
    EXPECT_TRUE(l.Load().empty());
    ASSERT_FALSE(warnings_.empty());
    EXPECT_THAT(warnings_[0], HasSubstr(c.warning));
    // No row is found in an unusable file, so the query returns before it would lock or save.
    EXPECT_FALSE(l.CoolingDown("codex", kAt).has_value());
    EXPECT_EQ(File(), c.content) << "an unreadable ledger is not rewritten by a read";

    // A note does write: it moves the old file aside with its bytes intact and starts a ledger
    // with this one row.
    l.Note("codex", "insufficient_quota", kAt);
    ASSERT_EQ(l.Load().size(), 1u);
    auto left = Leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], HasSubstr("runtime_cooldown.json.unreadable-"));
    EXPECT_EQ(*platform::ReadFile(fs::path(path_).parent_path() / left[0]), c.content);
  }
}

TEST_F(LedgerTest, RowsReadLeniently) {
  // A row without a kind is dropped; keys of a newer agent survive a rewrite;
  // a tampered end far away is held to a day from the noting, and a row
  // noted in the future is not believed.
  Write(path_, R"([
 {"kind": "", "reason": "x", "at": "2026-03-10T14:00:00+08:00", "until": "2099-01-01T00:00:00Z", "provider_until": "0001-01-01T00:00:00Z"},
 {"kind": "Gemini", "reason": "r", "at": "2026-03-10T14:00:00+08:00", "until": "2099-01-01T00:00:00Z", "provider_until": "0001-01-01T00:00:00Z", "tier": "pro"},
 {"kind": "qwen", "reason": "r", "at": "2027-01-01T00:00:00Z", "until": "2027-01-01T01:00:00Z", "provider_until": "0001-01-01T00:00:00Z"}
])");
  CooldownLedger l = Ledger();
  // The end in 2099 is cut to 14:00 on the next day: after 23 hours the row still holds, at
  // exactly 24 hours it is over and gets removed.
  EXPECT_TRUE(l.CoolingDown("gemini", kAt.Add(hours(23))).has_value());
  EXPECT_FALSE(l.CoolingDown("gemini", kAt.Add(hours(24))).has_value());
  // Noted months after kAt, far beyond the 5 minutes of clock slack.
  EXPECT_FALSE(l.CoolingDown("qwen", kAt).has_value());
  l.Note("codex", "x", kAt);
  EXPECT_THAT(File(), Not(HasSubstr("\"kind\": \"\"")));
  EXPECT_TRUE(warnings_.empty());

  // The codex row is not the one being noted, so its extra key must survive being read into Extra
  // and written back.
  Write(path_, R"([{"kind": "codex", "reason": "r", "at": "2026-03-10T14:00:00+08:00", "until": "2026-03-10T15:00:00+08:00", "provider_until": "0001-01-01T00:00:00Z", "tier": "pro"}])");
  l.Note("claude", "y", kAt);
  EXPECT_THAT(File(), HasSubstr("\"tier\": \"pro\""));
}

// A process that has exited: its id is one nobody holds.
long long DeadPid() { return vt_test::EndedPid(); }

TEST_F(LedgerTest, LockFileTakeover) {
  const std::string lock = path_ + ".lock";
  CooldownLedger l = Ledger(std::chrono::milliseconds(300));

  // A holder that is gone: taken over at once, whatever the lock's age.
  Write(lock, std::to_string(DeadPid()) + "\n");
  // The lock has no identity line, so whether its process id is alive decides alone.
  l.Note("codex", "a", kAt);
  EXPECT_FALSE(fs::exists(lock));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("已经不在了"));

  // A lock without a holder's id: taken over once it is 11 s old.
  warnings_.clear();
  Write(lock, "");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - seconds(11));
  l.Note("codex", "b", kAt);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("没动过，当它没主抢过来"));
  EXPECT_THAT(warnings_[0], HasSubstr("11s"));

  // A live holder keeps its lock, however old: the writer goes on without
  // it after the wait, and never deletes it.
  warnings_.clear();
  vt_test::RunningProcess holder;
  ASSERT_GT(holder.pid(), 0);
  // Has the form a ledger writes itself, start identity included, so the holder is recognised as
  // the same process.
  const std::string live =
      std::to_string(holder.pid()) + "\n" + platform::ProcessStartIdentity(holder.pid()) + "\n";
  Write(lock, live);
  // An hour is far over staleAfter, yet age counts only for a lock that names no holder.
  fs::last_write_time(lock, fs::file_time_type::clock::now() - hours(1));
  l.Note("codex", "c", kAt);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("冷却台账锁等了 300ms 还没拿到"));
  EXPECT_EQ(*platform::ReadFile(lock), live);
  EXPECT_EQ(l.Load()["codex"].Reason, "c");
  fs::remove(lock);
}

TEST_F(LedgerTest, AnUnnamedLockIsKeptWhileYoung) {
  const std::string lock = path_ + ".lock";
  CooldownLedger l = Ledger(std::chrono::milliseconds(200));
  // The lock is new and the 200 ms wait is far below the 10 s limit, so it is not expected to turn
  // stale during the test.
  Write(lock, "");
  l.Note("codex", "a", kAt);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("还没拿到"));
  EXPECT_TRUE(fs::exists(lock)) << "a young lock is another writer's, never debris";
  fs::remove(lock);
}

// A disk that takes no more bytes (a file size limit of 0: every write
// fails): the lock is not taken, and no empty lock file stays behind.
TEST_F(LedgerTest, ALockThatCannotBeWrittenIsNotTakenNorLeft) {
  fs::create_directories(fs::path(path_).parent_path());
  std::optional<std::string> child = front::testing_util::OnAFullDisk([&] {
    std::string said;
    LedgerOptions o;
    o.path = path_;
    o.warn = [&said](const std::string& m) { said += m + "\n"; };
    CooldownLedger l(o);
    l.Note("codex", "rate limited", kAt);
    l.Clear("codex");
    return said;
  });
  ASSERT_TRUE(child);
  const std::string& said = *child;
  EXPECT_THAT(said, HasSubstr("冷却台账锁建不了（"));
  // That warning comes from the release step of a lock that was taken; here the step does nothing.
  EXPECT_THAT(said, Not(HasSubstr("已经不是这个进程的了")));
  // Empty also means that no temporary file of a failed save is left.
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
}

// Several processes note and clear cooldowns of their own kinds at once:
// every write is whole, and no process loses another's rows.
TEST_F(LedgerTest, ProcessesShareTheLedger) {
  constexpr int kProcs = 4;
  constexpr int kRounds = 10;
  std::vector<std::unique_ptr<platform::ProcessCopy>> kids;
  for (int p = 0; p < kProcs; ++p) {
    auto kid = platform::StartCopy([&, p](std::string& report) {
      LedgerOptions o;
      o.path = path_;
      // Long enough that a slow machine should not reach the deadline: a writer that gave up would
      // save unlocked and could drop another's row.
      o.lockWait = std::chrono::milliseconds(60000);
      int bad = 0;
      o.warn = [&bad](const std::string&) { ++bad; };
      CooldownLedger l(o);
      const std::string mine = "kind" + std::to_string(p);
      for (int r = 0; r < kRounds; ++r) {
        l.Note(mine + "-kept", "try again in 10 minutes", kAt);
        l.Note(mine + "-cleared", "rate limited", kAt);
        // Noted one second earlier with the default 30 minutes, so a missing row means that
        // another process overwrote it.
        if (!l.CoolingDown(mine + "-cleared", kAt.Add(seconds(1)))) ++bad;
        l.Clear(mine + "-cleared");
      }
      report = std::to_string(bad);
      return true;
    });
    if (!kid.ok() && kid.error().Is("unsupported")) GTEST_SKIP() << kid.error().message();
    ASSERT_TRUE(kid.ok()) << kid.error().message();
    // Every copy is started before the first wait, so that their writes can overlap.
    kids.push_back(std::move(*kid));
  }
  for (auto& k : kids) {
    auto end = k->Wait();
    ASSERT_TRUE(end.ok()) << end.error().message();
    auto bad = end->Text();
    ASSERT_TRUE(bad.ok()) << bad.error().message();
    EXPECT_EQ(*bad, "0") << "a child saw a torn ledger, a warning or lost a row";
  }
  CooldownLedger l = Ledger();
  auto rows = l.Load();
  // One kept row per process, 4 in all: the ten notes of a kind replace each other, and the
  // cleared kinds are gone.
  EXPECT_EQ(rows.size(), static_cast<size_t>(kProcs));
  for (int p = 0; p < kProcs; ++p) EXPECT_TRUE(rows.contains("kind" + std::to_string(p) + "-kept"));
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(LedgerTest, PathFollowsTheConfigurationRoot) {
  vt_test::ScopedEnv root("MARROWBAY_CONFIG_DIR", dir_ + "/root");
  EXPECT_EQ(CooldownPath(), dir_ + "/root/runtime_cooldown.json");
}

// The line a failed run's quota or rate limit prints, with the cooldown
// noted: until when (on the clock of the time it was noted) and what the
// Runtime said, clipped and made safe for the terminal.
TEST_F(LedgerTest, QuotaAndRateLimitNotes) {
  CooldownLedger ledger = Ledger();
  // The first evidence names no time, so 14:00 becomes 14:30, and its escape bytes are printed as
  // replacement characters. With retry-after: 120 the end is 14:02. The third matches neither
  // check and must print and note nothing.
  struct Case {
    std::string evidence, line;
  } cases[] = {
      {"starting\nError: You've hit your usage limit \x1b[31mnow\x1b[0m\nbye",
       "  ⏻ claude 额度用尽了，已记一笔冷却到 14:30 —— 这段时间里本机的活会让给别家 Runtime（原话：Error: You've hit "
       "your usage limit \uFFFD[31mnow\uFFFD[0m）"},
      {"429 Too Many Requests: rate limit exceeded, retry-after: 120",
       "  ⏻ claude 被限流了，已记一笔冷却到 14:02（凭据：phrase:rate limit exceeded；原话：429 Too Many Requests: "
       "rate limit exceeded, retry-after: 120）"},
      {"Runtime 退出异常: exit status 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.evidence);
    // Drops the previous case's row, so that the last check can show that nothing was noted.
    ledger.Clear("claude");
    EXPECT_EQ(NoteRunLimit(ledger, "claude", c.evidence, kAt), c.line);
    EXPECT_EQ(ledger.CoolingDown("claude", kAt).has_value(), !c.line.empty());
  }
  // The quote is clipped to the progress width.
  const std::string line = NoteRunLimit(ledger, "codex", "insufficient_quota " + std::string(200, 'q'), kAt);
  // 19 characters of evidence and 59 of filler make 78 before the ellipsis.
  EXPECT_THAT(line, HasSubstr("（原话：insufficient_quota " + std::string(59, 'q') + "…）"));
}

}  // namespace
}  // namespace selection
