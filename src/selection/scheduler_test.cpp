/*
 * Checks the Runtime scheduler against a make-believe computer: which kinds it claims, ranks,
 * skips and blocks, and the sentences it gives as reasons. A test fills the tables of a Machine,
 * the SchedulerTest fixture builds a scheduler on the services that Machine hands out, and
 * verdicts and choices are then compared with the tables. The services point back at the Machine,
 * so a changed table or clock is seen by the next service call, while answers the scheduler has
 * already kept need a later clock or a new scheduler. Probe and fetch counters show when a kept
 * answer was used. The last two tests cover the executor's view of the scheduler and the
 * explanation texts on their own.
 */
#include "selection/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "runtimes/registry.h"
#include "selection/executor_scheduler.h"
#include "selection/explain.h"
#include "vocab/text_util.h"

namespace selection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A fixed instant, so that ages and deadlines in the tests come out exact instead of depending on
// when they run.
const base::Time kT0 = base::Time::FromUnix(1773122400, 0);  // UTC

// A machine described by a table: which kinds are installed, logged in or
// cooling down, what the gateway says about employees and permissions.
struct Machine {
  // Keys are the registry's own kind names, not aliases. A kind without an entry counts as
  // missing, and a word other than missing or soft counts as ready.
  std::map<std::string, std::string> state;  // kind -> ready | soft | missing
  std::map<std::string, CooldownRow> cooling;
  std::vector<Employee> employees;
  bool employeesFail = false;
  gateway::DevicePerms perms;
  bool permsFail = false;
  // Atomic because some tests ask from several threads at once. The counts belong to the Machine
  // and run on across all schedulers built from it, so a second scheduler adds to the numbers of
  // the first.
  std::atomic<int> probes{0}, employeeFetches{0}, permReads{0};
  base::Time now = kT0;
  // Guards `now` only. The tables have no lock, so a test changes them between calls and not while
  // another thread is asking.
  std::mutex mu;

  // Every lambda but holdsSession captures this Machine by pointer, so it must outlive the
  // schedulers that use it. The parity, OS boundary and tool channel members stay empty here; a
  // test that cares about them sets them on the returned copy.
  SchedulerServices Services() {
    SchedulerServices s;
    s.now = [this] {
      std::lock_guard<std::mutex> l(mu);
      return now;
    };
    s.probe = [this](const platform::CancelToken& ctx, std::string_view kind, std::string_view program) {
      ++probes;
      const runtimes::ProbeWrap unboxed = runtimes::ProbeWrap::Unconfined();
      // The user's own program, looked up.
      if (kind == "generic") return ProbeAvailability(ctx, unboxed, kind, program);
      // The lookup turns an alias into its row, so "claude-code" reads the state entry of "claude"
      // and is reported under that kind.
      auto row = runtimes::LookupDescriptorByKind(kind);
      if (!row) return ProbeAvailability(ctx, unboxed, kind);  // unknown: answered without a process
      Availability a;
      a.Kind = row->Kind;
      auto it = state.find(row->Kind);
      const std::string st = it == state.end() ? "missing" : it->second;
      if (st == "missing") {
        // Hard means the kind cannot run here at all, unlike Soft below, which is installed but
        // logged out and can still serve as a fallback.
        a.Hard = true;
        a.Bin = row->Kind;
        a.Why = "NOT_INSTALLED：本机找不到";
        return a;
      }
      a.Bin = "/opt/bin/" + row->Kind;
      // The row's factory travels with the answer; an Availability without it would give the
      // scheduler no way to make the adapter of the kind it picks.
      a.New = row->New;
      a.Soft = st == "soft";
      a.Why = a.Soft ? "装着 1.0，但 没登录" : "装着 1.0";
      return a;
    };
    s.cooling = [this](std::string_view kind, const base::Time& at) -> std::optional<CooldownRow> {
      auto it = cooling.find(std::string(kind));
      // Until is exclusive: a row ending at 12:02 still cools at 12:01:59 and is gone at 12:02:00
      // sharp. The kind is matched exactly as given, with no alias lookup.
      if (it == cooling.end() || !at.Before(it->second.Until)) return std::nullopt;
      return it->second;
    };
    s.employees = [this](const platform::CancelToken&, gateway::Client&) -> base::Result<std::vector<Employee>> {
      // Counted before the failure check, so a failed fetch shows up in the count as well.
      ++employeeFetches;
      // Holds the fetch open long enough for a second thread to ask in the meantime. Without the
      // pause, the first fetch would often be over before the second asker arrived, and the test
      // of a shared fetch would prove little.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (employeesFail) return base::Error::New("boom");
      return employees;
    };
    s.permissions = [this](const platform::CancelToken&, gateway::Client&, const std::string&) {
      ++permReads;
      gateway::PermsResult r;
      // The tiers are filled in even when the read fails, which lets a test check that the
      // scheduler disregards them once an error is set.
      r.perms = perms;
      if (permsFail) r.error = base::Error::New("gateway down");
      return r;
    };
    // No kind holds a saved session, so no ranking in these tests is swayed by one.
    s.holdsSession = [](const front::Config&, std::string_view, std::string_view, std::string_view) { return false; };
    return s;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> l(mu);
    now = now.Add(d);
  }
};

// Shared setup: one Machine, one configuration and a client on a loopback address. The Machine's
// services ignore the client they are given, but a real one is needed because HiredCount answers 0
// for a null client.
struct SchedulerTest : ::testing::Test {
  front::Config cfg;
  Machine m;
  std::unique_ptr<gateway::Client> client;
  void SetUp() override {
    cfg.api = "http://127.0.0.1:9";
    cfg.ws = "ws1";
    cfg.device = "dev-1";
    client = std::make_unique<gateway::Client>(cfg);
  }
  // Builds a scheduler the way a user would configure it. A kind brings its own adapter, a program
  // without a kind gets the generic adapter, and with neither there is no default adapter. The
  // kind is written into the shared cfg, so each call replaces what the previous one set.
  RuntimeScheduler Make(std::string kind = "", std::string bin = "") {
    cfg.runtime_kind = kind;
    std::shared_ptr<runtimes::RuntimeAdapter> def;
    if (!kind.empty() || !bin.empty()) {
      auto a = runtimes::NewAdapterForKind(kind.empty() ? "generic" : kind);
      if (a.ok()) def = std::shared_ptr<runtimes::RuntimeAdapter>(std::move(*a));
    }
    return RuntimeScheduler(cfg, def, bin, m.Services());
  }
  static vocab::CommandPayload Task(std::string id, std::string text = "整理一下 README") {
    vocab::CommandPayload t;
    t.id = std::move(id);
    t.text = std::move(text);
    return t;
  }
};

// Flattens the skips to "kind:class" in their original order, so a comparison with ElementsAre
// checks the order too.
std::vector<std::string> SkipLines(const LocalVerdict& v) {
  std::vector<std::string> out;
  for (const auto& s : v.skips) out.push_back(s.Kind + ":" + s.Class);
  return out;
}

// Names are trimmed, lowercased and stripped of blanks and duplicates. The preferred kind moves to
// the front only if the eligible list holds it: gemini with {codex} gives just codex. It stands
// alone when that list is empty, and an empty result means no kind was named at all.
TEST(CandidateRuntimesTest, Table) {
  EXPECT_THAT(CandidateRuntimes(" Claude ", {"codex", "CLAUDE", "codex", ""}), ElementsAre("claude", "codex"));
  EXPECT_THAT(CandidateRuntimes("gemini", {"codex"}), ElementsAre("codex"));
  EXPECT_THAT(CandidateRuntimes("gemini", {}), ElementsAre("gemini"));
  EXPECT_TRUE(CandidateRuntimes("", {}).empty());
  EXPECT_TRUE(CandidateRuntimes(" ", {" ", ""}).empty());
}

// Matching ignores case, and research is decided before office: a text holding both "Research" and
// "报告" comes out as research. A text with none of the words has the empty type.
TEST(TaskTypeTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"帮我调研一下竞品", "research"}, {"写一份报告", "office"}, {"make the PPTX", "office"},
      {"Research and 报告", "research"}, {"修 bug", ""}};
  for (const auto& [text, type] : cases) {
    vocab::CommandPayload t;
    t.text = text;
    EXPECT_EQ(TaskTypeOf(t), type) << text;
  }
}

// With no employee named, the whole registry is the candidate list, and every row is skipped as
// missing. Waiting would not help, so the verdict is neither claimable nor self-healing.
TEST_F(SchedulerTest, NothingInstalledIsClaimedToReportWhy) {
  auto s = Make();
  LocalVerdict v = s.Verdict({}, client.get(), Task("t1"));
  std::vector<std::string> kinds;
  // The expected list is read from the live registry, so the candidates must match it in order as
  // well as in content.
  for (const auto& row : *runtimes::RuntimeRegistry()) kinds.push_back(row.Kind);
  EXPECT_EQ(v.candidates, kinds);
  ASSERT_EQ(v.skips.size(), kinds.size());
  for (const auto& sk : v.skips) EXPECT_EQ(sk.Class, "missing") << sk.Kind;
  EXPECT_FALSE(v.Claimable());
  EXPECT_FALSE(v.SelfHealing());
  RuntimeChoice c = s.ChoiceOf({}, v);
  EXPECT_TRUE(c.Blocked);
  // A blocked choice has no single kind. Its Kind is the candidate list joined by commas without
  // spaces, which keeps it one word.
  EXPECT_EQ(c.Kind.find(' '), std::string::npos);
  EXPECT_THAT(c.Kind, StartsWith("claude,codex,"));
  EXPECT_THAT(c.BlockedWhy, StartsWith("这条任务在本机一家都跑不了 —— claude："));
  EXPECT_THAT(c.BlockedWhy, HasSubstr("（装上它之后就会重新参与）"));
  EXPECT_THAT(c.BlockedWhy, HasSubstr("。装上其中一家、或者改这个员工的 eligible_runtimes。"));
  EXPECT_THAT(DescribeChoice(c), StartsWith("  ✗ runtime_unavailable：这条任务"));
}

TEST_F(SchedulerTest, CoolingKindHealsByItselfAndPinnedEmployeeIsTried) {
  m.state = {{"codex", "ready"}};
  CooldownRow row;
  row.Kind = "codex";
  row.Reason = "rate limit";
  row.At = kT0.Add(-std::chrono::minutes(5));
  // The provider named its reset in a zone five hours off this machine's.
  const base::Time until = kT0.Add(std::chrono::minutes(25));
  // The same instant as `until`, written with an offset five hours ahead of the local one.
  // Deriving it from the local offset makes the two clock texts differ on whatever machine runs
  // the test.
  row.Until = base::Time::FromUnix(until.unix_sec, 0, until.Local().offset_sec + 5 * 3600);
  m.cooling["codex"] = row;
  auto s = Make();

  LocalVerdict v = s.Verdict({}, client.get(), Task("t1"));
  EXPECT_FALSE(v.Claimable());
  // One skip that ends by itself is enough for a self-healing verdict: codex cools for another 25
  // minutes while all the other kinds are simply missing.
  EXPECT_TRUE(v.SelfHealing());
  // The 12 is every registered kind except codex, so this text changes when a kind is added to or
  // removed from the registry.
  EXPECT_THAT(VerdictWhy(v), StartsWith("本机眼下没有一家能接（1 家在冷却里，到点会自己再试；另外 12 家光等是等不来的"));
  const std::string line = DescribeVerdict("task-12345678", v);
  // Longer ids are cut to eight characters: task-12345678 prints as task-123.
  EXPECT_THAT(line, StartsWith("  ↷ task-123 让路：本机眼下"));
  EXPECT_EQ(DescribeVerdict("task-12345678", v), "") << "the same reason is printed once";
  EXPECT_THAT(DescribeVerdict("t9", v), StartsWith("  ↷ t9 让路：")) << "a short id is printed whole";

  // The availability answer names when the quota ran out and until when.
  Availability a = s.AvailabilityOf({}, "codex");
  // The table calls codex ready, yet the cooldown row answers first and makes it Hard until the
  // row ends.
  EXPECT_TRUE(a.Hard);
  // Both times in this machine's local time, never in the provider's zone.
  EXPECT_THAT(a.Why, HasSubstr("（" + LocalClock(row.At) + " 报的），冷却到 " + LocalClock(row.Until) + " 再试"));
  // Formatting Until in its own zone would show a time five hours late, for example 11:25 where
  // the local clock says 06:25.
  EXPECT_THAT(a.Why, Not(HasSubstr(base::FormatLayout(row.Until, "15:04"))));
  EXPECT_THAT(a.Why, HasSubstr("原话：rate limit"));

  m.employees = {{"e1", "", "", "codex", {"codex"}}};
  vocab::CommandPayload t = Task("t2");
  t.employee_id = "e1";
  LocalVerdict pinned = s.Verdict({}, client.get(), t);
  // The employee allows codex and nothing else, so stepping aside would leave the task to no one.
  // The verdict is claimable in spite of the cooldown, and the quota skip stays on record.
  EXPECT_TRUE(pinned.pinnedOnly);
  EXPECT_TRUE(pinned.Claimable());
  EXPECT_THAT(SkipLines(pinned), ElementsAre("codex:quota"));
}

TEST_F(SchedulerTest, RankingOrderPreferenceAndLoginFallback) {
  m.state = {{"claude", "ready"}, {"codex", "ready"}, {"qwen", "soft"}};
  m.employees = {{"e1", "", "", "codex", {"claude", "codex"}}, {"e2", "", "", "", {"qwen", "kimi"}}};
  auto s = Make();

  vocab::CommandPayload t = Task("t1");
  t.employee_id = "nobody";
  LocalVerdict plain = s.Verdict({}, client.get(), t);
  // An id that is not in the fetched list does not disqualify the kinds: the scheduler ranks the
  // whole registry and says so at the start of Why.
  EXPECT_TRUE(plain.employeeUnknown);
  ASSERT_NE(plain.ranking.Primary(), nullptr);
  // Claude and codex are equally ready and nobody prefers either, so claude leads and codex
  // becomes the first backup.
  EXPECT_EQ(plain.pick, "claude");
  EXPECT_EQ(plain.ranking.Backups().front().RuntimeID, "codex");
  RuntimeChoice c = s.ChoiceOf({}, plain);
  EXPECT_EQ(c.Kind, "claude");
  EXPECT_EQ(c.Bin, "/opt/bin/claude");
  ASSERT_TRUE(c.Adapter);
  EXPECT_THAT(c.Why, StartsWith("读不到这条任务的员工配置（不知道 ≠ 不合格），按全注册表选：落到 claude（"));
  EXPECT_THAT(c.Why, HasSubstr("；让开的："));

  t.employee_id = "e1";
  LocalVerdict pref = s.Verdict({}, client.get(), t);
  // The employee's preference outweighs the order of the eligible list, where claude stands first.
  EXPECT_EQ(pref.pick, "codex");
  EXPECT_EQ(pref.ranking.Primary()->Score, 1020);

  t.employee_id = "e2";
  LocalVerdict soft = s.Verdict({}, client.get(), t);
  // Of qwen and kimi, the first is logged out and the second missing, so nothing can be ranked.
  // The logged-out one is kept as authBlocked, and that alone makes the verdict claimable.
  EXPECT_EQ(soft.authBlocked, "qwen");
  EXPECT_TRUE(soft.Claimable());
  RuntimeChoice sc = s.ChoiceOf({}, soft);
  EXPECT_EQ(sc.Kind, "qwen");
  EXPECT_THAT(sc.Why, StartsWith("候选里没有一家鉴权是通的，退而选 qwen"));
  // Three verdicts for three different employee ids, one of them unknown, all share the first
  // fetch.
  EXPECT_EQ(m.employeeFetches.load(), 1) << "employees are fetched once per scheduler";
}

TEST_F(SchedulerTest, ExclusionsAndUnknownKinds) {
  m.state = {{"claude", "ready"}, {"codex", "ready"}};
  m.employees = {{"e1", "", "", "", {"claude", "codex", "no-such-runtime"}}};
  auto s = Make();
  vocab::CommandPayload t = Task("t1");
  t.employee_id = "e1";
  vocab::RuntimeExclusion ex;
  // The capitals check that an exclusion finds its kind regardless of case.
  ex.runtime = "CLAUDE";
  ex.klass = "unknown";
  ex.at = kT0.Add(-std::chrono::minutes(1));
  ex.retry_after = kT0.Add(std::chrono::hours(1));
  t.runtime_exclusions = {ex};
  LocalVerdict v = s.Verdict({}, client.get(), t);
  // The order matters to the index checks below: the unregistered name drops out first, and the
  // exclusion of claude follows it.
  EXPECT_THAT(SkipLines(v), ElementsAre("no-such-runtime:missing", "claude:tried"));
  EXPECT_EQ(v.pick, "codex");
  EXPECT_THAT(v.skips[0].Detail, StartsWith("注册表里没有叫这个名字的 Runtime（已知的是 claude / codex / "));
  EXPECT_THAT(v.skips[1].Detail, StartsWith("这条任务上在它那儿丢过（原因没记下来），"));
  ASSERT_TRUE(v.skips[1].RetryAfter);

  // Every kind excluded: nothing can run, but the retry time heals it.
  vocab::RuntimeExclusion ex2 = ex;
  ex2.runtime = "codex";
  // ex2 is a copy of ex, so the retry time has to be cleared for codex to depend on its recovery
  // condition alone. The one-hour retry time of claude is then what makes the whole verdict
  // self-healing.
  ex2.retry_after.reset();
  ex2.recovery_condition = "version_changed";
  ex2.klass = "quota_exhausted";
  t.runtime_exclusions.push_back(ex2);
  LocalVerdict all = s.Verdict({}, client.get(), t);
  EXPECT_TRUE(all.pick.empty());
  EXPECT_TRUE(all.SelfHealing());
  std::string codexDetail;
  for (const auto& sk : all.skips) {
    if (sk.Kind == "codex") codexDetail = sk.Detail;
  }
  EXPECT_THAT(codexDetail, HasSubstr("要等「version_changed」发生才会重新可选"));
  EXPECT_THAT(BlockedDetail(all), HasSubstr("之后自动重排）"));
  EXPECT_THAT(BlockedDetail(all), HasSubstr("到点会自动重排，不用你动手。"));
}

TEST_F(SchedulerTest, ConfiguredKindKeepsItsProgramAndUnregisteredCommandAlwaysWins) {
  m.state = {{"claude", "ready"}, {"codex", "soft"}};
  auto s = Make("codex", "/home/u/bin/codex");
  RuntimeChoice init = s.InitialChoice({});
  EXPECT_EQ(init.Kind, "codex") << "a configured kind that is only logged out is still the initial choice";
  EXPECT_EQ(init.Why, "用户/配置指定默认 codex");

  m.state = {{"codex", "ready"}};
  // A new scheduler is needed to see the changed table: the clock stands still, so answers the
  // first one kept would not expire.
  auto s2 = Make("codex", "/home/u/bin/codex");
  RuntimeChoice c = s2.Plan({}, client.get(), Task("t1"));
  EXPECT_EQ(c.Kind, "codex");
  // The configured path wins over /opt/bin/codex, which the probe reports for this kind.
  EXPECT_EQ(c.Bin, "/home/u/bin/codex");

  // A program without a kind is taken at the user's word. It is neither ranked against codex,
  // which is ready here, nor blocked for want of an installed file; the next test shows that
  // naming the kind generic does bring a lookup.
  auto s3 = Make("", "/usr/local/bin/my-agent");
  RuntimeChoice g = s3.Plan({}, client.get(), Task("t1"));
  EXPECT_FALSE(g.Blocked);
  EXPECT_EQ(g.Kind, "");
  EXPECT_EQ(g.Bin, "/usr/local/bin/my-agent");
  EXPECT_EQ(g.Why, "你显式指定了 --runtime /usr/local/bin/my-agent（不是已登记的 Runtime，按 generic 跑）");

  m.state.clear();
  auto s4 = Make();
  RuntimeChoice none = s4.InitialChoice({});
  EXPECT_TRUE(none.Blocked);
  EXPECT_EQ(none.BlockedWhy, "没有一家可用 Runtime（都缺额度/未登录/未安装）");
}

// The Machine passes generic on to the real ProbeAvailability, so this test reads the file system:
// /bin/true must exist and /nowhere/my-agent must not.
TEST_F(SchedulerTest, TheGenericKindIsTheConfiguredProgram) {
  m.state = {{"claude", "ready"}};
  auto s = Make("generic", "/bin/true");
  RuntimeChoice init = s.InitialChoice({});
  EXPECT_FALSE(init.Blocked) << init.BlockedWhy;
  EXPECT_EQ(init.Kind, "generic");
  EXPECT_EQ(init.Bin, "/bin/true");
  RuntimeChoice c = s.Plan({}, client.get(), Task("t1"));
  EXPECT_FALSE(c.Blocked) << c.BlockedWhy;
  EXPECT_EQ(c.Kind, "generic") << c.Why;
  EXPECT_EQ(c.Bin, "/bin/true");
  ASSERT_TRUE(c.Adapter);
  EXPECT_EQ(c.Adapter->Name(), "generic");
  EXPECT_THAT(c.Why, StartsWith("你显式指定了 --runtime /bin/true --runtime-kind generic")) << "not ranked against claude";
  auto missing = Make("generic", "/nowhere/my-agent");
  RuntimeChoice blocked = missing.Plan({}, client.get(), Task("t2"));
  EXPECT_TRUE(blocked.Blocked);
  EXPECT_THAT(blocked.BlockedWhy, StartsWith("NOT_INSTALLED：找不到用 --runtime 指定的可执行文件"));

  struct Case {
    const char* program;
    bool can_start;
    const char* why;
  } cases[] = {
      {"/bin/true", true, "用 --runtime 指定的可执行文件 /bin/true"},
      {"", false, "generic 跑的是用 --runtime 指定的那个可执行文件，而这里没有指定"},
      {"/nowhere/my-agent", false, "NOT_INSTALLED：找不到用 --runtime 指定的可执行文件"},
  };
  for (const Case& k : cases) {
    // The kind is given with a capital and has to come back in lower case. The three programs
    // stand for one that is found, none configured and one that does not exist.
    Availability a = ProbeAvailability({}, runtimes::ProbeWrap::Unconfined(), "Generic", k.program);
    EXPECT_EQ(a.Kind, "generic");
    EXPECT_EQ(a.CanStart(), k.can_start) << k.program;
    EXPECT_EQ(a.Hard, !k.can_start) << k.program;
    EXPECT_THAT(a.Why, StartsWith(k.why)) << k.program;
  }
}

// Follows the probe count while the clock moves. An answer about an available kind lasts far
// longer than one about a logged-out kind, since a login can happen at any moment.
TEST_F(SchedulerTest, AvailabilityCacheLifetimes) {
  m.state = {{"claude", "ready"}, {"codex", "soft"}};
  auto s = Make();
  EXPECT_TRUE(s.AvailabilityOf({}, "claude").Available());
  EXPECT_TRUE(s.AvailabilityOf({}, "codex").Soft);
  EXPECT_EQ(m.probes.load(), 2);
  // One second past the 60 s life of the codex entry. Only codex is probed again, which takes the
  // count from 2 to 3.
  m.Advance(std::chrono::seconds(61));
  s.AvailabilityOf({}, "claude");
  s.AvailabilityOf({}, "codex");
  EXPECT_EQ(m.probes.load(), 3) << "a logged-out kind is probed again after 60 s, an available one is not";
  m.Advance(std::chrono::minutes(28));
  s.AvailabilityOf({}, "claude");
  EXPECT_EQ(m.probes.load(), 3) << "29 minutes old";
  // The steps add up to 30 minutes 1 second since claude was probed. The reads at 1:01 and 29:01
  // were answered from the cache and did not renew the entry, otherwise no fourth probe would
  // follow.
  m.Advance(std::chrono::minutes(1));
  s.AvailabilityOf({}, "claude");
  EXPECT_EQ(m.probes.load(), 4) << "30 minutes old";

  // Cooling answers first without touching the cache; afterwards the
  // cached entry is used again.
  CooldownRow row;
  row.Kind = "claude";
  row.At = m.now;
  row.Until = m.now.Add(std::chrono::minutes(2));
  m.cooling["claude"] = row;
  EXPECT_TRUE(s.AvailabilityOf({}, "claude").Hard);
  // Three minutes take the clock past the two-minute cooldown, while the claude entry is only
  // three minutes old and still valid, so the count stays at 4.
  m.Advance(std::chrono::minutes(3));
  EXPECT_TRUE(s.AvailabilityOf({}, "claude").Available());
  EXPECT_EQ(m.probes.load(), 4);

  // An alias is reported under the row's kind, cached under the alias; a
  // forget by alias drops the canonical entry.
  Availability alias = s.AvailabilityOf({}, "claude-code");
  EXPECT_EQ(alias.Kind, "claude");
  // The alias has no entry of its own yet, so it costs a probe even though claude is cached.
  EXPECT_EQ(m.probes.load(), 5);
  s.ForgetAvailability("Claude-Code");
  // Had the forget removed only the entry under the alias, this call would be answered from the
  // cache and the count would stay at 5.
  s.AvailabilityOf({}, "claude");
  EXPECT_EQ(m.probes.load(), 6);
}

// Holds the probe of claude at a gate and checks that work on other kinds and on the employee list
// goes on meanwhile.
TEST_F(SchedulerTest, SlowProbeDoesNotHoldOthersUp) {
  m.state = {{"claude", "ready"}, {"codex", "ready"}};
  SchedulerServices svc = m.Services();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> claudeProbes{0};
  // The original probe must be copied before it is replaced; a wrapper calling svc.probe would
  // call itself. The wrapper captures these locals by reference, so they are declared ahead of the
  // scheduler and outlive it.
  auto inner = svc.probe;
  svc.probe = [&](const platform::CancelToken& ctx, std::string_view kind, std::string_view prog) {
    if (kind == "claude") {
      ++claudeProbes;
      gate.wait();
    }
    return inner(ctx, kind, prog);
  };
  RuntimeScheduler s(cfg, nullptr, "", svc);
  // Puts codex in the cache beforehand, so the later question about it needs no probe.
  s.AvailabilityOf({}, "codex");
  auto slow = std::async(std::launch::async, [&] { return s.AvailabilityOf({}, "claude"); });
  // Whether this asker arrives during the running probe or after it, the answer must come from
  // that one probe.
  auto second = std::async(std::launch::async, [&] { return s.AvailabilityOf({}, "claude"); });
  while (claudeProbes.load() == 0) std::this_thread::yield();
  // While claude's probe runs, codex is answered from the cache and the
  // employee list can be read.
  auto quick = std::async(std::launch::async, [&] {
    s.HiredCount({}, client.get());
    return s.AvailabilityOf({}, "codex");
  });
  EXPECT_EQ(quick.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(quick.get().Available());
  // Both claude askers depend on the gate, so their results can be read only after this line.
  release.set_value();
  EXPECT_TRUE(slow.get().Available());
  EXPECT_TRUE(second.get().Available());
  EXPECT_EQ(claudeProbes.load(), 1) << "a second asker waits for the running probe";
}

// Two threads needing the list at the same moment must share one request, and a failure counts as
// the answer for the rest of the scheduler's life.
TEST_F(SchedulerTest, EmployeesFetchedOnceEvenWhenItFails) {
  m.employees = {{"e1", "", "", "", {}}, {"e2", "", "", "", {}}};
  auto s = Make();
  auto a = std::async(std::launch::async, [&] { return s.HiredCount({}, client.get()); });
  auto b = std::async(std::launch::async, [&] { return s.FindEmployee({}, client.get(), "e2").has_value(); });
  EXPECT_EQ(a.get(), 2);
  EXPECT_TRUE(b.get());
  EXPECT_EQ(m.employeeFetches.load(), 1);
  // Without a client the count is 0, even though this scheduler already holds a list of two.
  EXPECT_EQ(s.HiredCount({}, nullptr), 0);

  m.employeesFail = true;
  auto f = Make();
  EXPECT_FALSE(f.FindEmployee({}, client.get(), "e1"));
  EXPECT_EQ(f.HiredCount({}, client.get()), 0);
  // One fetch by the first scheduler and one by the second, although the second asked twice.
  EXPECT_EQ(m.employeeFetches.load(), 2) << "a failed fetch is not retried within the scheduler";
}

TEST_F(SchedulerTest, AlternativeScan) {
  m.state = {{"claude", "ready"}, {"codex", "ready"}};
  auto s = Make();
  vocab::CommandPayload t = Task("t1");
  // The current kind is matched regardless of case, and an empty filter lets every other ready
  // kind through.
  auto alt = s.ScanAlternative({}, client.get(), "CLAUDE", {}, {}, t);
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->avail.Kind, "codex");
  EXPECT_FALSE(alt->noToolServer);
  // The filter accepts only codex, which is the current kind, so the scan ends with nothing:
  // claude is ready but refused by the filter.
  EXPECT_FALSE(s.ScanAlternative({}, client.get(), "codex", {}, [](const std::string& k, const Availability&) {
                  return k == "codex";
                }, t)) << "never the current kind";

  // The task needs the tool channel (write granted) and nothing can carry
  // it: the open pass answers with NoToolServer.
  auto withWrite = s.ExecCapableAlternative({}, client.get(), "codex", {{"write", true}}, t);
  // The Machine sets no tool channel services, so the defaults apply and no kind supports the
  // channel.
  ASSERT_TRUE(withWrite);
  EXPECT_EQ(withWrite->Kind, "claude");
  EXPECT_TRUE(withWrite->NoToolServer);
}

// The skips of kinds that are installed (the uninstalled ones always sit
// out as missing), in order.
std::vector<std::string> StepAside(const LocalVerdict& v) {
  std::vector<std::string> out;
  for (const auto& s : v.skips) {
    if (s.Class != "missing") out.push_back(s.Kind + ":" + s.Class);
  }
  return out;
}

// Rows of the live registry with the adapter of `kind` replaced by the
// generic one (which can put no tier on the command line); the built-in
// rows come back when the guard ends.
struct GenericAdapterFor {
  // The swap applies to the whole process, not to one scheduler, so the guard has to live as long
  // as the verdicts that should see it. A kind name that matches no row leaves the registry as it
  // was built.
  explicit GenericAdapterFor(const std::string& kind) {
    std::vector<runtimes::RuntimeDescriptor> rows = runtimes::BuiltinRuntimeDescriptors();
    for (auto& r : rows) {
      if (r.Kind == kind) r.New = [] { return base::Result<std::unique_ptr<runtimes::RuntimeAdapter>>(runtimes::NewGenericAdapter()); };
    }
    runtimes::PublishRuntimeRegistry(std::move(rows));
  }
  // Publishes the built-in rows, not whatever was live before the guard, so rows published by
  // other means are not brought back.
  ~GenericAdapterFor() { runtimes::PublishRuntimeRegistry(runtimes::BuiltinRuntimeDescriptors()); }
};

// With exec granted, a ready kind that cannot hold the exec tier steps
// aside for one that can. What the adapters declare is kept by the
// scheduler, and a registry replaced under it is seen at the next verdict.
TEST_F(SchedulerTest, ExecGrantedPrefersKindsThatHoldExec) {
  m.state = {{"claude", "ready"}, {"codex", "ready"}};
  m.perms.effective = {{"read", true}, {"exec", true}};
  auto s = Make("codex");
  LocalVerdict before = s.Verdict({}, client.get(), Task("x1"));
  EXPECT_THAT(StepAside(before), ::testing::IsEmpty()) << "both hold exec";
  // Claude and codex both qualify, and being the configured kind decides for codex. The later
  // cases therefore show a real change when the pick moves to claude.
  EXPECT_EQ(before.pick, "codex");

  GenericAdapterFor swap("codex");
  struct Case {
    std::string name;
    std::map<std::string, bool> effective;
    bool fail;
    std::vector<std::string> skips;
    std::string pick;
    bool note;
  };
  // In the last case the answer carries exec along with an error. The tiers must not be used then:
  // nobody steps aside, the configured kind stays, and the note passes on the gateway's words.
  const std::vector<Case> cases = {
      {"exec granted", {{"read", true}, {"exec", true}}, false, {"codex:permission_incompatible"}, "claude", false},
      {"exec not granted", {{"read", true}}, false, {}, "codex", false},
      {"permissions unreadable", {{"exec", true}}, true, {}, "codex", true},
  };
  for (const auto& c : cases) {
    m.perms.effective = c.effective;
    m.permsFail = c.fail;
    // The same scheduler as before the swap for the first case: its kept
    // answers must not hide the new adapter.
    LocalVerdict v = s.Verdict({}, client.get(), Task("x-" + c.name));
    EXPECT_EQ(StepAside(v), c.skips) << c.name;
    EXPECT_EQ(v.pick, c.pick) << c.name;
    EXPECT_EQ(!v.execPermsNote.empty(), c.note) << c.name;
    if (c.note) {
      EXPECT_THAT(v.execPermsNote, HasSubstr("gateway down"));
    }
  }
}

// A task that writes needs the controlled tool channel: kinds that cannot
// carry it, or whose native read channel is not proven closed, or whose
// preflight refused it, step aside for those that can.
TEST_F(SchedulerTest, ToolChannelStep) {
  m.state = {{"claude", "ready"}, {"codex", "ready"}, {"qwen", "ready"}};
  m.perms.effective = {{"read", true}, {"write", true}};
  struct Case {
    std::string name;
    std::string configured;
    std::set<std::string> supported;
    std::map<std::string, std::string> state;  // preflight verdicts
    std::string withheld;                      // for kinds not supported
    std::vector<std::string> skips;
    std::string detailOf, detail;  // a skip's detail holds this
    std::string note;
  };
  // The first two cases share the open boundary: codex steps aside when unconfigured but stays,
  // with a note, when the user named it. In the third, claude keeps its place with an UNPROVEN
  // preflight, and the withheld reason becomes the skip's detail. In the last, stepping aside
  // would empty the field, so no one does.
  const std::vector<Case> cases = {
      {"open boundary and refused preflight",
       "",
       {"claude", "codex", "qwen"},
       {{"claude", "CAPABLE"}, {"qwen", "TOOL_CHANNEL_INCOMPATIBLE"}},
       "",
       {"codex:tool_channel_unavailable", "qwen:tool_channel_incompatible"},
       "codex",
       "凭据边界证不出",
       ""},
      {"configured kind with an open boundary stays",
       "codex",
       {"claude", "codex"},
       {{"claude", "CAPABLE"}},
       "",
       {"qwen:tool_channel_unavailable"},
       "qwen",
       "命令行上接不了内建 Tool Server",
       "用户/配置点名的就是它"},
      {"withheld channel", "", {"claude"}, {}, "本轮没有接线", {"codex:tool_channel_unavailable", "qwen:tool_channel_unavailable"}, "qwen", "本轮没有接线", ""},
      {"nothing carries it: no one steps aside", "", {}, {}, "", {}, "", "", ""},
  };
  for (const auto& c : cases) {
    SchedulerServices svc = m.Services();
    svc.toolChannelSupported = [&](std::string_view k) { return c.supported.contains(std::string(k)); };
    svc.toolChannelWithheldReason = [&](std::string_view k) {
      // A supported kind has no reason to be withheld. An empty reason for an unsupported kind
      // leaves the wording of the skip to the scheduler.
      return c.supported.contains(std::string(k)) ? std::string() : c.withheld;
    };
    svc.toolChannelCached = [&](std::string_view k, const vocab::GrantedTiers&) {
      auto it = c.state.find(std::string(k));
      return ToolChannelVerdict{it == c.state.end() ? "UNPROVEN" : it->second, "探针原话"};
    };
    // Make always uses the plain services of the Machine, so the configuration and the adapter are
    // set up by hand to get the changed ones in.
    cfg.runtime_kind = c.configured;
    std::shared_ptr<runtimes::RuntimeAdapter> def;
    if (!c.configured.empty()) {
      auto made = runtimes::NewAdapterForKind(c.configured);
      ASSERT_TRUE(made.ok());
      def = std::shared_ptr<runtimes::RuntimeAdapter>(std::move(*made));
    }
    RuntimeScheduler s(cfg, def, c.configured, svc);
    LocalVerdict v = s.Verdict({}, client.get(), Task("tc-1"));
    std::vector<std::string> got = StepAside(v);
    // Only membership is checked here. The expected lists are written in alphabetical order to
    // match.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.skips) << c.name;
    for (const auto& k : v.skips) {
      if (k.Kind == c.detailOf) {
        EXPECT_THAT(k.Detail, HasSubstr(c.detail)) << c.name;
      }
      EXPECT_NE(v.pick, k.Kind) << c.name << ": a kind that stepped aside is not picked";
    }
    EXPECT_FALSE(v.pick.empty()) << c.name;
    // Only the configured case expects a note, and only there is the exact pick pinned down; the
    // others just require that some kind is picked.
    if (!c.note.empty()) {
      EXPECT_THAT(vocab::text::Join(v.notes, "\n"), HasSubstr(c.note)) << c.name;
      EXPECT_EQ(v.pick, c.configured) << c.name;
    }
  }
}

// The executor reaches the scheduler through its own records: the answers
// keep their meaning on the way (kind now, login fallback, skips, blocked
// detail, choice fields, alternatives).
TEST_F(SchedulerTest, ExecutorViewKeepsTheAnswers) {
  m.state = {{"claude", "soft"}, {"codex", "ready"}};
  cfg.runtime_kind = "";
  std::unique_ptr<executor::Scheduler> s = NewExecutorScheduler(cfg, nullptr, "", m.Services(), {});
  executor::LocalVerdict v = s->Verdict({}, *client, Task("ex-1"));
  EXPECT_EQ(v.now_kind, "codex");
  // The login fallback is reported even though codex can run now, so the executor knows of both.
  EXPECT_EQ(v.fallback_kind, "claude");
  EXPECT_TRUE(v.blocked_detail.empty());
  EXPECT_FALSE(v.candidate_kinds.empty());
  executor::RuntimeChoice c = s->Plan({}, *client, Task("ex-1"));
  EXPECT_FALSE(c.unavailable);
  EXPECT_EQ(c.kind, "codex");
  EXPECT_EQ(c.program, "/opt/bin/codex");
  ASSERT_TRUE(c.adapter);

  // An alternative has to be logged in. The soft state that suffices as a fallback in a verdict is
  // not enough here.
  EXPECT_FALSE(s->ExecCapableAlternative({}, *client, "codex", {}, Task("ex-1"))) << "claude is not logged in";
  m.state["claude"] = "ready";
  // The earlier scheduler may still hold claude as logged out, so a fresh one is made to see the
  // new state.
  s = NewExecutorScheduler(cfg, nullptr, "", m.Services(), {});
  auto alt = s->ExecCapableAlternative({}, *client, "codex", {{"write", true}}, Task("ex-1"));
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->kind, "claude");
  EXPECT_TRUE(alt->no_tool_server);

  m.state.clear();
  std::unique_ptr<executor::Scheduler> none = NewExecutorScheduler(cfg, nullptr, "", m.Services(), {});
  executor::LocalVerdict blocked = none->Verdict({}, *client, Task("ex-2"));
  EXPECT_FALSE(blocked.Claimable());
  EXPECT_THAT(blocked.blocked_detail, StartsWith("这条任务在本机一家都跑不了"));
  ASSERT_EQ(blocked.skipped.size(), blocked.candidate_kinds.size());
  EXPECT_EQ(blocked.skipped[0].klass, "missing");
  // Claimable is false, yet the task is taken: leaving it would make it wait for a recovery that
  // does not come by itself, with nobody told why.
  EXPECT_TRUE(executor::ShouldClaim(blocked)) << "nothing heals by itself: claimed to report why";
  EXPECT_FALSE(none->DescribeVerdict("ex-2", blocked).empty());
  // The text depends on an earlier Verdict for the same task id. The record passed in is the same
  // as above, but under an id that was not asked about it yields nothing.
  EXPECT_TRUE(none->DescribeVerdict("never-asked", blocked).empty());
  executor::RuntimeChoice nc = none->Plan({}, *client, Task("ex-2"));
  EXPECT_TRUE(nc.unavailable);
  EXPECT_FALSE(nc.detail.empty());
  EXPECT_FALSE(nc.adapter);
}

TEST(ExplainTest, SkipsAndExclusions) {
  const base::Time at = base::Time::FromUnix(1773122400, 0);
  SkipReason s{"codex", "eligibility", "quota", "额度用完了", at, ""};
  // The retry time is appended in brackets only when the detail does not mention it already, as
  // the next check shows.
  EXPECT_EQ(SkipString(s), "codex：额度用完了（" + LocalStamp(at) + " 之后再试）");
  s.Detail = "到 " + LocalStamp(at) + " 为止";
  EXPECT_EQ(SkipString(s), "codex：" + s.Detail) << "the stamp is not added twice";

  LocalVerdict empty;
  EXPECT_EQ(BlockedDetail(empty), "本机没有一家能接这条任务，而且说不出为什么 —— 这本身是个 bug，请把这句话报上来");
  LocalVerdict v;
  v.ranking.Skipped = {{"kimi", "capability", "capability_missing", "没装（装上它之后就会重新参与）", std::nullopt,
                        "runtime_installed"}};
  // The same rule for the recovery hint: the detail already says what installing would do, so
  // runtime_installed adds no second hint.
  EXPECT_EQ(BlockedDetail(v), "这条任务在本机一家都跑不了 —— kimi：没装（装上它之后就会重新参与）。装上其中一家、或者改这个员工的 eligible_runtimes。");

  // Permission contract: no required tiers gives the tier part without brackets.
  LocalVerdict p;
  p.noted = {"Kimi"};
  p.ranking.Skipped = {{"kimi", "capability", "permission_incompatible", "表达不了", std::nullopt, ""}};
  auto text = PermissionIncompatible(p);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, StartsWith("这条任务要的权限档，本机没有一家 Runtime 落地得了：kimi：表达不了。"));
  p.required = {"write", "exec"};
  // Tier names are translated and listed in the order of `required`.
  EXPECT_THAT(*PermissionIncompatible(p), StartsWith("这条任务要的权限档（写入文件、执行脚本 / 命令），"));

  vocab::CommandPayload t;
  vocab::RuntimeExclusion bare;
  bare.runtime = "codex";
  vocab::RuntimeExclusion later = bare;
  later.klass = "auth_required";
  later.recovery_condition = "credentials_changed";
  t.runtime_exclusions = {bare, later};
  // Two exclusions name codex, and the later one supplies the class and the recovery condition.
  // The query's capital letter makes no difference.
  EXPECT_EQ(ExcludedWhy("Codex", t), "这条任务上在它那儿丢过（auth_required），要等「credentials_changed」发生才会重新可选");
  t.runtime_exclusions = {bare};
  // With neither class nor condition, only the bare fact is left to report.
  EXPECT_EQ(ExcludedWhy("codex", t), "这条任务上已经在它那儿丢过一次");

  vocab::RuntimeExclusion tc = bare;
  tc.klass = "tool_channel_incompatible";
  // The level shown in the text, here registration, is taken from the bracketed part of this
  // sentence.
  tc.why = "tool_channel_incompatible: （registration 级探针）没过";
  tc.recovery_condition = "version_changed";
  t.runtime_exclusions = {tc};
  EXPECT_EQ(ExcludedWhy("codex", t),
            "派活前的受控通道探针（registration 级）没证出来，暂时不派给它 —— 它装着、起得来，账上没有它在这条任务上跑过的记录（升级之后就会重新参与）");
  vocab::AttemptUsage u;
  u.runtime = "CODEX";
  // Two usage entries, spelled in capitals, count as two runs of codex. With them on record, the
  // text can no longer claim that it has not run on this task.
  t.attempt_usage = {u, u};
  t.runtime_exclusions[0].why = "tool_channel_incompatible （run 级探针）";
  EXPECT_THAT(ExcludedWhy("codex", t), StartsWith("它在这条任务上真跑过（这条任务的账上记着它跑过 2 趟），"));
}

}  // namespace
}  // namespace selection
