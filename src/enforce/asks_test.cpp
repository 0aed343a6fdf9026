/*
 * Drives the asking calls of the exec guard against a real request file and verdict folder, with a
 * thread playing the broker. A test starts that thread first, then makes the asking call, which
 * blocks until a final verdict, a time limit or the end of its caller, and joins the thread before
 * it looks at the results. Other tests cover refusals given with no broker thread at work, and the
 * plain text helpers that take commands apart. Nothing here starts a real command.
 */
#include "enforce/asks.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/atomic_file.h"
#include "enforce/enforce_test_util.h"
#include "enforce/tiers.h"
#include "platform/paths.h"

namespace enforce {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteText;

// Gives each test its own folder, request file and context. The thread made by Answer works on
// these members through `this`, so it has to be joined before the test ends.
class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receipt limit of 3 s stays below the 6 s of the whole wait, so that a missing receipt
    // and a missing decision end in different ways.
    SetAskTimingForTest(AskTiming{10ms, 3000ms});
    ctx.task_id = "t";
    ctx.broker_req = t / "requests.jsonl";
    ctx.broker_out = t / "verdict";
    ctx.wait_timeout_sec = 6;
    // The empty file has to be there before the first ask: a missing one is refused as
    // undeliverable, which NoChannelAndAMissingRequestFile relies on.
    WriteText(ctx.broker_req, "");
    std::filesystem::create_directories(ctx.broker_out);
  }
  // The timing is not part of the context and would stay in force for later tests if it were not
  // reset.
  void TearDown() override { SetAskTimingForTest(std::nullopt); }

  // Answers the next ask with the verdicts given, `gap` apart.
  std::thread Answer(std::vector<GateVerdict> verdicts, std::chrono::milliseconds gap = 20ms) {
    // Only an ask appended after this call counts (an earlier one may still
    // be the last line when the thread first looks).
    const std::size_t before = ReadAllLines(ctx.broker_req).size();
    // `verdicts` is copied into the thread because the parameter is gone once Answer returns.
    return std::thread([this, verdicts, gap, before] {
      std::string id;
      // Gives up after at least 30 s (6000 rounds of 5 ms), so that join still returns when the
      // ask does not come.
      for (int i = 0; i < 6000 && id.empty(); ++i) {
        auto lines = ReadAllLines(ctx.broker_req);
        if (lines.size() > before) id = DecodeGateAsk(lines.back())->id;
        std::this_thread::sleep_for(5ms);
      }
      for (auto v : verdicts) {
        v.id = id;
        // Each verdict replaces the one before it under the same name. The atomic write keeps the
        // polling asker from reading half a file.
        platform::WriteFileAtomic(ctx.broker_out + "/" + id + ".json", base::WriteJson(ToJson(v)));
        // The gap of 20 ms is twice the 10 ms poll, which gives the asker time to see a verdict
        // before the next one replaces it.
        std::this_thread::sleep_for(gap);
      }
    });
  }
  // The id stays empty here; Answer fills it in once it has read the ask.
  static GateVerdict V(std::string state, std::string why = "", bool card = false) {
    return GateVerdict{"", std::move(state), std::move(why), card, std::nullopt, ""};
  }

  TempDir t;
  GateContext ctx;
  vocab::Decision d{"need_grant", "NETWORK", "web", "network_read", "curl", "", false};
};

// The first ask has nobody to answer it and ends for want of a receipt. The second gets its
// receipt but no decision, and so ends with the reason of the whole wait.
TEST_F(AskTest, ReceiptRuleAndDeadline) {
  std::ostringstream err;
  GrantWait none = ExecGuardAwaitGrant(ctx, "curl x", d, err);
  EXPECT_FALSE(none.granted);
  EXPECT_EQ(none.reason, "执行体没有应答（5s内没有收到受理回执）—— 没有人能替这条命令挂卡");
  auto late = Answer({V("pending", "执行体已受理")});
  GrantWait timeout = ExecGuardAwaitGrant(ctx, "curl x", d, err);
  late.join();
  EXPECT_EQ(timeout.reason, "等授权等超时了");
}

// Pins what each state leads to: a blank reason falls back to a stock sentence, an unknown state
// does not end the wait, a given reason is trimmed, and "done" ends a grant wait without granting.
TEST_F(AskTest, FinalStates) {
  std::ostringstream err;
  struct Case {
    std::vector<GateVerdict> verdicts;
    bool granted;
    std::string reason;
  } cases[] = {
      {{V("pending"), V("denied", "  ")}, false, "没有等到批准"},
      {{V("pending"), V("weird"), V("granted")}, true, ""},
      {{V("boundary_restart", " 边界 ")}, false,
       "批到了「访问互联网」，但这一档会改变沙箱边界，执行体正在同一趟里用新边界重起 Runtime；这条命令重起后重跑（边界）"},
      {{V("done")}, false, "裁决不是批准（done）"},
  };
  for (const auto& c : cases) {
    // A grant is written into the context, so each case works on a copy; otherwise the tier
    // granted in one case would still be set in the next.
    GateContext local = ctx;
    auto th = Answer(c.verdicts);
    GrantWait w = ExecGuardAwaitGrant(local, "curl x", d, err);
    th.join();
    EXPECT_EQ(w.granted, c.granted) << c.reason;
    EXPECT_EQ(w.reason, c.reason);
    EXPECT_EQ(HasTier(local.granted, "web"), c.granted);
  }
}

TEST_F(AskTest, CardNoticeOnlyForTheFirstPending) {
  std::ostringstream quiet;
  auto a = Answer({V("pending", "", false), V("pending", "", true), V("granted")});
  EXPECT_TRUE(ExecGuardAwaitGrant(ctx, "curl x", d, quiet).granted);
  a.join();
  EXPECT_EQ(quiet.str(), "") << "a later card verdict prints nothing";
  std::ostringstream loud;
  auto b = Answer({V("pending", "", true), V("granted")});
  // The command holds a raw escape byte. The notice must show it as the visible text \x1b, or the
  // command could clear the terminal it is printed on.
  EXPECT_TRUE(ExecGuardAwaitGrant(ctx, "curl \x1b[2Jx", d, loud).granted);
  b.join();
  EXPECT_EQ(loud.str(),
            "⏸ MarrowBay 权限闸：这条命令需要「访问互联网」，已经在你的手机 / Desktop 上挂了一张卡。"
            "批准之后它会**接着跑**（同一趟，不重来）。\n   curl \\x1b[2Jx\n");
}

// The asker names itself, and waits no longer than its caller: to the
// deadline of a timeout wrapped around the command, or until the caller
// is gone. The broker is not asked to wait past that deadline either.
TEST_F(AskTest, TheWaitEndsWithTheCallersOwn) {
  std::ostringstream err;
  auto pending = Answer({V("pending", "", true)});
  CallerWait limited;
  limited.deadline = std::chrono::steady_clock::now() + 300ms;
  GrantWait w = ExecGuardAwaitGrant(ctx, "git push", d, err, limited);
  pending.join();
  EXPECT_FALSE(w.granted);
  EXPECT_EQ(w.caller, CallerEnd::kDeadline);
  const std::optional<GateAsk> ask = DecodeGateAsk(ReadAllLines(ctx.broker_req).back());
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->pid, platform::CurrentPid());
  // Under 300 ms were left when the ask was made. The field counts whole seconds, so this is
  // rounded up to 1 and not down to 0.
  EXPECT_EQ(ask->wait_sec, 1);

  CallerWait orphaned;
  // The caller is gone from the first check on, and the one verdict sent is not final, so nothing
  // else can end this wait early.
  orphaned.gone = [] { return true; };
  auto receipt = Answer({V("pending")});
  std::ostringstream said;
  w = ExecGuardWaitForApproval(ctx, "git push", d, said, orphaned);
  receipt.join();
  EXPECT_EQ(w.caller, CallerEnd::kGone);
  EXPECT_EQ(said.str(), "⏹ MarrowBay 权限闸：调用这条命令的进程已经不在了，没有人再等这个答复，这条命令没有跑，它的卡撤回了：\n"
                        "   git push\n");
}

// The codes follow the signal: 128 + 9 = 137 for KILL, and 128 + 15 = 143 for the default TERM
// when the status is preserved. "-k 3" takes its own value, so the limit in that row is 4s. Rows
// without a limit leave `code` unchecked.
TEST(TimeoutWrapperLimit, ReadsTheLimitAndTheExitCode) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<int64_t> ms;
    int code;
  } cases[] = {
      {{"timeout", "6", "git", "push"}, 6000, 124},
      {{"timeout", "-s", "KILL", "6", "git", "push"}, 6000, 137},
      {{"/usr/bin/timeout", "--signal=KILL", "1h", "x"}, 3600000, 137},
      {{"timeout", "-sINT", "1.5", "x"}, 1500, 124},
      {{"timeout", "--preserve-status", "2m", "x"}, 120000, 143},
      {{"gtimeout", "-k", "3", "4s", "x"}, 4000, 124},
      {{"nice", "-n", "5", "env", "A=1", "timeout", "6", "x"}, 6000, 124},
      {{"timeout", "0", "x"}, std::nullopt, 0},
      {{"timeout", "--frobnicate", "5", "x"}, std::nullopt, 0},
      {{"timeout", "5x", "x"}, std::nullopt, 0},
      {{"timeout"}, std::nullopt, 0},
      {{"git", "push"}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    const std::optional<WrapperLimit> got = TimeoutWrapperLimit(c.argv);
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << shown;
    if (!got) continue;
    EXPECT_EQ(got->after.count(), *c.ms) << shown;
    EXPECT_EQ(got->exit_code, c.code) << shown;
  }
}

TEST_F(AskTest, NoChannelAndAMissingRequestFile) {
  std::ostringstream err;
  GateContext no = ctx;
  no.wait_timeout_sec = 0;
  EXPECT_EQ(ExecGuardAwaitGrant(no, "x", d, err).reason, "这一趟没有判决通道，问不了用户");
  EXPECT_FALSE(ExecGuardWaitForApproval(no, "x", d, err).granted);
  EXPECT_EQ(err.str(), "⛔︎ MarrowBay 权限闸：这一趟没有判决通道，问不了用户，按拒绝处理。\n");
  std::filesystem::remove(ctx.broker_req);
  // rfind from position 0 can match only at the start, so the opening words are pinned and the
  // rest of the reason is left free.
  EXPECT_EQ(ExecGuardAwaitGrant(ctx, "x", d, err).reason.rfind("请求递不出去（", 0), 0u);
  no.broker_out = " ";
  EXPECT_EQ(ExecGuardRequestSudo(no, "ls", "/", 5).reason.rfind("这一趟没有判决通道 —— sudo", 0), 0u);
  ctx.granted = {};
  EXPECT_EQ(ExecGuardRequestSysops(ctx, "launchctl list", "/", 5).reason, "这一趟没有批到「管理本机服务与部署」，不走沙箱外代跑");
  // With the tier granted the refusal moves on to the wait: a timeout of 0 means the gate's own
  // wait, which is 0 here as well.
  ctx.granted = {{"sysops", true}};
  ctx.wait_timeout_sec = 0;
  EXPECT_EQ(ExecGuardRequestSysops(ctx, "launchctl list", "/", 0).reason, "这一趟不等沙箱外的执行结果（wait_timeout_sec=0）");
}

// For a run outside the sandbox "done" is the success state, whereas FinalStates shows a grant
// wait turning it down.
TEST_F(AskTest, SudoRequestGetsTheDoneVerdict) {
  GateVerdict done = V("done");
  done.exit_code = 0;
  done.output = "hi";
  auto th = Answer({V("pending"), done});
  OutsideRun r = ExecGuardRequestSudo(ctx, "apt-get update", "/w", 0);
  th.join();
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.verdict.output, "hi");
  auto ask = DecodeGateAsk(ReadAllLines(ctx.broker_req).back());
  EXPECT_EQ(ask->kind, "sudo_exec");
  EXPECT_EQ(ask->tier, "danger");
  EXPECT_EQ(ask->cwd, "/w");
  EXPECT_EQ(ask->wait_sec, 6) << "a timeout of 0 is the gate's wait";
}

TEST(CommandHelpers, Table) {
  EXPECT_EQ(CommandHeadWord("sudo -u root env FOO=1 /usr/bin/python3 -V"), "python3");
  // Assignments alone leave no command word, so the answer is empty.
  EXPECT_EQ(CommandHeadWord("FOO=1 BAR=2"), "");
  EXPECT_EQ(SudoCommandRest("sudo -n apt-get install jq"), std::make_pair(std::string("apt-get install jq"), true));
  EXPECT_FALSE(SudoCommandRest("sudo -i").second);
  EXPECT_FALSE(SudoCommandRest("sudo").second);
  using platform::Os;
  EXPECT_TRUE(SysopsOutsideSandboxFor(Os::kDarwin, "cd /x && launchctl bootstrap gui/501 a.plist"));
  EXPECT_TRUE(SysopsOutsideSandboxFor(Os::kDarwin, "brew services start redis"));
  EXPECT_FALSE(SysopsOutsideSandboxFor(Os::kDarwin, "brew install jq"));
  // One service command does not carry the whole line outside: the "rm" after it spoils the match,
  // while the "cd" in the case above does not.
  EXPECT_FALSE(SysopsOutsideSandboxFor(Os::kDarwin, "launchctl list; rm -rf x"));
  EXPECT_FALSE(SysopsOutsideSandboxFor(Os::kWindows, "launchctl list"));
  EXPECT_FALSE(SysopsOutsideSandboxFor(Os::kLinux, "launchctl list"));
  std::string hint = SudoNoPasswordHint("sudo: a password is required", 1, "bob");
  EXPECT_NE(hint.find("bob ALL=(ALL) NOPASSWD: <允许的命令>"), std::string::npos);
  EXPECT_NE(SudoNoPasswordHint("no tty present", 1, "").find("<user> ALL"), std::string::npos);
  // An exit code of 0 gives no hint, even though the output holds the telling words.
  EXPECT_EQ(SudoNoPasswordHint("a password is required", 0, "bob"), "");
  EXPECT_EQ(SudoNoPasswordHint("other failure", 1, "bob"), "");
}

}  // namespace
}  // namespace enforce
