/*
 * Checks the text helpers, the choice of the cancellation sentence and the exact printed forms of
 * the start record. Each record is filled in by hand with fixed time points and no process is
 * started, so every expected string follows from the fields set just above it. The printed forms
 * are compared character by character, spacing and rules included, so a change of wording in the
 * record has to be made here too.
 */
#include "toolchannel/start_diag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace toolchannel {
namespace {

TEST(StartDiag, HelpersOfTheRecord) {
  EXPECT_EQ(CtxErrString(nullptr), "<nil ctx>");
  platform::CancelToken live;
  EXPECT_EQ(CtxErrString(&live), "");
  live.Cancel("interrupt");
  EXPECT_EQ(CtxErrString(&live), "context canceled: interrupt");

  // A name ends at the first "=", so "A=1=2" gives A. "=C:=C:\\x" has nothing before its first "="
  // and is dropped, as is NOEQ.
  EXPECT_EQ(EnvKeyNames({"PATH=/bin", "=C:=C:\\x", "NOEQ", "A=1=2", "B=secret"}),
            (std::vector<std::string>{"A", "B", "PATH"}));

  EXPECT_EQ(ClipDiag("短短的", 2000), "短短的");
  // 2500 code points against a limit of 2000 keep 1000 at each end, which leaves exactly the 500
  // m's to be counted.
  std::string head(1000, 'h'), middle(500, 'm'), tail(1000, 't');
  EXPECT_EQ(ClipDiag(head + middle + tail, 2000), head + "…（中间省略 500 字）…" + tail);
  // Code points, not bytes: five CJK characters cut to two and two.
  EXPECT_EQ(ClipDiag("一二三四五", 4), "一二…（中间省略 1 字）…四五");
}

// Each row blanks one more sample from the front, which pins the order of precedence: entry,
// pipes, start, the probe's own context, then the end.
TEST(StartDiag, CancelSourceTakesTheFirstSampleThatEnded) {
  struct Case {
    std::string entry, pipes, start, probe_after, end;
    std::string want;
  } cases[] = {
      {"e", "p", "s", "pa", "x", "进探针时父 ctx 就已经是 e（上游早已取消，不是这一步的问题）"},
      {"", "p", "s", "pa", "x", "在建管道那几步之间父 ctx 变成 p"},
      {"", "", "s", "pa", "x", "起进程期间父 ctx 变成 s"},
      {"", "", "", "pa", "x", "探针自己那层到点了：pa（这是超时，不是被取消）"},
      {"", "", "", "", "x", "探针跑完之后父 ctx 才变成 x（本次结论不受它影响）"},
      {"", "", "", "", "", "全程没有 ctx 被取消或超时 —— 失败与 ctx 无关"},
  };
  for (const auto& c : cases) {
    ToolServerStartDiag d;
    d.at_entry = c.entry;
    d.after_pipes = c.pipes;
    d.after_start = c.start;
    d.probe_after = c.probe_after;
    d.at_end = c.end;
    // Set in every row, even the last one, whose sentence says that no context ended: this sample
    // must not influence the answer.
    d.probe_before = "ignored";
    EXPECT_EQ(d.CancelSource(), c.want);
  }
}

TEST(StartDiag, PrintedForms) {
  ToolServerStartDiag d;
  d.pid = 4242;
  d.handshake_ms = 12;
  d.list_ms = 3;
  // The total comes from end minus start, 40 ms here, and not from adding the 12 ms and 3 ms of
  // the two steps.
  d.start = std::chrono::steady_clock::time_point{};
  d.end = d.start + std::chrono::milliseconds(40);
  d.ok = true;
  std::ostringstream ok;
  d.Emit(ok);
  EXPECT_EQ(ok.str(), "  · Tool Server 探针：起进程 pid=4242 · 握手 12ms · tools/list 3ms · 合计 40ms\n");

  ToolServerStartDiag f;
  f.command = {"/no/such/vantrel", "tool-server", "--workspace", "/w"};
  f.dir = "/here";
  f.tier = "write";
  f.tool = "marrowbay_write";
  f.env_names = {"HOME", "PATH"};
  f.start_err = "fork/exec /no/such/vantrel: no such file or directory";
  // The inner quotes must come out escaped in the sampling line, where values are quoted, but
  // unchanged in the cancellation line.
  f.after_start = "context canceled: \"quoted\"";
  f.conclusion = "起不了注册里那条 Tool Server：x";
  f.start = std::chrono::steady_clock::time_point{};
  f.end = f.start + std::chrono::milliseconds(5);
  std::ostringstream bad;
  f.Emit(bad);
  EXPECT_EQ(bad.str(),
            "  ── Tool Server 启动诊断（这一趟没成，现场如下）──────────\n"
            "     命令      /no/such/vantrel tool-server --workspace /w\n"
            "     工作目录  /here\n"
            "     档位      write（要找的工具：marrowbay_write）\n"
            "     env 键    HOME,PATH\n"
            "     探针超时  30s\n"
            "     ctx 采样  进函数=\"\" 建管道后=\"\" 起进程后=\"context canceled: \\\"quoted\\\"\" 收尾=\"\" ｜ 探针层 "
            "起前=\"\" 起后=\"\"\n"
            "     取消来源  起进程期间父 ctx 变成 context canceled: \"quoted\"\n"
            "     进程      pid=0 start_err=\"fork/exec /no/such/vantrel: no such file or directory\" wait_err=\"\" "
            "exit=0\n"
            "     时间线    握手 0ms · tools/list 0ms · 合计 5ms\n"
            "     它自己说  （stderr 是空的 —— 进程可能压根没起来）\n"
            "     结论      起不了注册里那条 Tool Server：x\n"
            "  ────────────────────────────────────────────────────────\n");

  // Blanks and the line break around the program's own words must go, so that they follow the
  // label directly.
  f.stderr_text = "  boom\n";
  std::ostringstream said;
  f.Emit(said);
  EXPECT_NE(said.str().find("     它自己说  boom\n"), std::string::npos);
}

}  // namespace
}  // namespace toolchannel
