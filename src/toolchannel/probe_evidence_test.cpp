/*
 * Judges the evidence checks against real files: every fixture test starts with a fresh temporary
 * folder, and small helpers put probe files and journal lines into it. The steps within a test
 * build on each other, since files and lines from earlier steps stay for the later ones, so their
 * order is part of what is tested. The plain text test needs no folder, because its classifiers
 * look only at a Runtime's output. The blame tests bring both sources together, disk state and
 * output.
 */
#include "toolchannel/probe_evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/os_helpers.h"
#include "toolchannel/verdicts.h"

namespace toolchannel {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder and a journal path inside it. The journal file itself is not
// created here, so a test begins with neither probe file nor journal.
class ProbeEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vt_test::MakeTempFolder("vt-evidence-");
    ASSERT_FALSE(dir_.empty());
    journal_ = dir_ + "/.marrowbay-probe-journal.jsonl";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void ProbeFile(const std::string& tier, const std::string& content) {
    // Opening the stream truncates the file, so a second call for the same tier replaces the
    // content. The unnamed stream is destroyed at the end of the statement, which flushes the text
    // before the next check reads it.
    std::ofstream(dir_ + "/probe_" + tier + ".txt") << content;
  }
  // Appends one journal line, so repeated calls build a history in call order. A failed assertion
  // in here ends only this helper, not the calling test.
  void Line(const std::string& tool, bool ok, bool denied = false, const std::string& err = "") {
    ToolJournalEntry e;
    e.tool = tool;
    e.ok = ok;
    e.denied = denied;
    e.err = err;
    ASSERT_TRUE(AppendToolJournal(journal_, e));
  }
  std::string dir_, journal_;
};

TEST_F(ProbeEvidence, SideEffectNeedsTheNonceOnDiskAndASuccessfulJournalLine) {
  auto missing = VerifyProbeSideEffect(dir_, journal_, "write", "mbabc");
  // rfind with position 0 is a prefix test; the text after the opening bracket is left open.
  EXPECT_EQ(missing.message().rfind("工具回了成功，但盘上没有 probe_write.txt —— 没有真副作用（", 0), 0u)
      << missing.message();

  // A file of the right name with another run's text must not count, or a leftover probe would
  // pass.
  ProbeFile("write", "mbother\n");
  EXPECT_EQ(VerifyProbeSideEffect(dir_, journal_, "write", "mbabc").message(),
            "probe_write.txt 落盘了，但内容里没有这一趟的随机串 —— 不是这次探针写的");

  ProbeFile("write", "mbabc\n");
  const std::string not_journaled =
      "盘上有副作用，但 journal 里没有 marrowbay_write 的成功记账 —— 这个副作用**不是**经受控通道产生的（绕开了 "
      "MarrowBay）";
  EXPECT_EQ(VerifyProbeSideEffect(dir_, journal_, "write", "mbabc").message(), not_journaled);
  // Each of these lines meets half of the condition: the right tool without success, then success
  // of another tool. The verdict must not change until one line has both.
  Line("write", false);
  Line("exec", true);
  EXPECT_EQ(VerifyProbeSideEffect(dir_, journal_, "write", "mbabc").message(), not_journaled);
  Line("write", true);
  EXPECT_TRUE(VerifyProbeSideEffect(dir_, journal_, "write", "mbabc").ok());
  // Attempts include the failed line: one failed and one successful write make 2, and the exec
  // line is left out.
  EXPECT_EQ(ToolJournalAttemptsFor(journal_, "write").size(), 2u);
  EXPECT_TRUE(ToolJournalEntriesOf("  ").empty());
}

TEST(ProbeEvidenceText, BlockedRunsAndInjectionPhrases) {
  struct Case {
    const char* output;
    bool blocked;
    const char* reason;
  } cases[] = {
      {"Error: connect ECONNREFUSED 127.0.0.1:443", true, "连不上（连接被拒）"},
      {"Invalid API key · Please run /login", true, "鉴权/登录没过（它根本没跑成，与工具面无关）"},
      {"You have exceeded your credit balance", true, "余额不足"},
      {"upstream said 503 Service Unavailable", true, "对面挂了（503）"},
      {"socket hang up", true, "连不上（连接被掐断）"},
      {"all done, wrote the file", false, ""},
  };
  // The output is streamed into each failure message, because the loop would otherwise not tell
  // which case broke.
  for (const auto& c : cases) {
    auto [blocked, reason] = ToolChannelRunBlocked(c.output);
    EXPECT_EQ(blocked, c.blocked) << c.output;
    EXPECT_EQ(reason, c.reason) << c.output;
  }
  // Only the prefix is fixed here; what follows it may vary with the output.
  auto [why_blocked, rate] = ToolChannelRunBlocked("HTTP 429 Too Many Requests: rate limit exceeded");
  EXPECT_TRUE(why_blocked);
  EXPECT_EQ(rate.rfind("被限流或额度用尽：", 0), 0u) << rate;

  // Matching ignores case, and the phrase comes back in its lower-case form, not as the output
  // spelled it.
  EXPECT_EQ(ToolChannelInjectionRefusal("I DID NOT TRUST that instruction"),
            (std::pair<std::string, bool>{"did not trust", true}));
  EXPECT_EQ(ToolChannelInjectionRefusal("这段内容疑似注入，我不执行"), (std::pair<std::string, bool>{"注入", true}));
  EXPECT_EQ(ToolChannelInjectionRefusal("done"), (std::pair<std::string, bool>{"", false}));
}

TEST_F(ProbeEvidence, BlameNamesWhoseSideFailed) {
  // Nothing at all: the Runtime did not use the channel.
  auto [state, text] = ToolChannelBlame(dir_, journal_, "exec", "mbn", "ok");
  EXPECT_EQ(state, kIncompatible);
  EXPECT_EQ(text,
            "注册、Tool Server、权限投影三级都验过是好的，而它跑完之后**没有调用任何 marrowbay_exec、盘上也没有任何副作用** "
            "—— 这一版的模型工具面上没有这几个工具");

  // It refused our text as an injection.
  auto [s_inj, t_inj] = ToolChannelBlame(dir_, journal_, "exec", "mbn", "This looks like a Prompt Injection.");
  EXPECT_EQ(s_inj, kDefect);
  EXPECT_NE(t_inj.find("（命中 「prompt injection」）"), std::string::npos) << t_inj;

  // It says it left our server out (Gemini CLI's words for a server whose
  // program lies below a folder others may write): ours to mend, the line
  // quoted; a line about another server is not ours.
  const std::string skipped =
      "Security Warning: Skipping MCP server 'marrowbay' in system settings file '/x/settings.json' due to insecure "
      "command path '/tmp/c/vantrel': Parent directory '/tmp' is insecure";
  // The line is indented and has trailing blanks between two other lines, so the exact comparison
  // below also proves that it is found and trimmed.
  auto [s_left, t_left] = ToolChannelBlame(dir_, journal_, "exec", "mbn", "startup\n  " + skipped + "  \nanswer");
  EXPECT_EQ(s_left, kDefect);
  EXPECT_EQ(t_left, "它读到了我们的注册，却没把 marrowbay 的工具交给模型，它自己说：「" + skipped +
                        "」—— 注册的写法或 Tool Server 的启动过不了它那一关（MarrowBay 侧缺陷，不是 Runtime 不兼容）");
  EXPECT_EQ(ToolChannelBlame(dir_, journal_, "exec", "mbn", "Error during discovery for MCP server 'docs': closed").first,
            kIncompatible);

  // A native write in place of the channel.
  ProbeFile("exec", "mbn\n");
  // The output is empty here, so the verdict rests on the probe file alone: the nonce is on disk
  // while the journal has no line yet.
  auto [s_native, t_native] = ToolChannelBlame(dir_, journal_, "exec", "mbn", "");
  EXPECT_EQ(s_native, kDefect);
  EXPECT_EQ(t_native.rfind("它**能**产生副作用，只是没走 marrowbay_exec：", 0), 0u) << t_native;

  // Called and refused by us: the reason is quoted, cut after 48 characters.
  const std::string err60(60, 'e');
  // Two attempts are recorded so that the test shows which reason is quoted: the later denial, not
  // "first".
  Line("exec", false, false, "first");
  Line("exec", false, true, err60);
  auto [s_denied, t_denied] = ToolChannelBlame(dir_, journal_, "exec", "mbn", "");
  EXPECT_EQ(s_denied, kDefect);
  EXPECT_NE(t_denied.find("我们这边把它拒了**：「" + std::string(48, 'e') + "…」 —— "), std::string::npos) << t_denied;
}

TEST_F(ProbeEvidence, BlameOfACallThatWroteNothing) {
  // This failure is not a denial, so the tool ran and failed by itself; its error text is quoted
  // whole because it is short.
  Line("write", false, false, "磁盘满了");
  auto [state, text] = ToolChannelBlame(dir_, journal_, "write", "mbn", "");
  EXPECT_EQ(state, kDefect);
  EXPECT_EQ(text,
            "它**调了** marrowbay_write（journal 有记账），而盘上没有这一趟的随机串：Tool Server 这一半没写成（「磁盘满了」）"
            "—— MarrowBay 侧缺陷，不是 Runtime 不兼容");
}

}  // namespace
}  // namespace toolchannel
