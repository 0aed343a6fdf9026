/*
 * Checks what survives when a child's environment is scrubbed, and how a probe run reports output,
 * exit code, time limit, cancellation and wrap. The scrubbing test works on plain lists of
 * entries. The run tests start real /bin/sh processes and hand over a PATH of their own, so the
 * environment of the test process plays no part. The last test runs one shell command twice, first
 * without a wrap and then through one, and tells by a marker file whether the shell really
 * started.
 */
#include "runtimes/child_env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"

namespace runtimes {
namespace {

TEST(ChildEnv, AgentSettingsNeverReachAChild) {
  // The last character of the prefix decides: MARROWBAYX has X where the underscore belongs, so it
  // is an ordinary name and stays. Letter case is ignored both for the prefix and for the
  // allow-list, so marrowbay_tool_task is kept while MarrowBay_Api is dropped.
  std::vector<std::string> in = {"PATH=/bin",
                                 "MARROWBAY_TOKEN=secret",
                                 "MARROWBAY_WS=ws-1",
                                 "marrowbay_tool_task=x",
                                 "MARROWBAY_EXEC_GATE=/g",
                                 "MarrowBay_Api=http://gw",
                                 "MARROWBAYX=1",
                                 "NOEQUALS",
                                 "HOME=/h"};
  EXPECT_EQ(RuntimeProcEnv(in), (std::vector<std::string>{"PATH=/bin", "marrowbay_tool_task=x",
                                                          "MARROWBAY_EXEC_GATE=/g", "MARROWBAYX=1", "NOEQUALS",
                                                          "HOME=/h"}));
  // Exact comparison keeps a lower-case name out of both tests.
  EXPECT_EQ(ScrubSecretsIn({"marrowbay_token=x", "MARROWBAY_TOOL_TASK=y"}, ChildEnvAllowList(), false),
            (std::vector<std::string>{"marrowbay_token=x", "MARROWBAY_TOOL_TASK=y"}));
  // The folded name begins with the ten-character prefix, while MARROWBAY alone has nine
  // characters and can't match.
  EXPECT_TRUE(IsMarrowBayEnvName("marrowbay_x", true));
  EXPECT_FALSE(IsMarrowBayEnvName("MARROWBAY", true));
}

TEST(ChildEnv, ProbeRunCapturesBothStreamsAndTheExitCode) {
  ProbeRun r = RunProbeCommand(platform::CancelToken(), ProbeWrap::Unconfined(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 4"},
                               std::chrono::seconds(10), std::vector<std::string>{"PATH=/bin:/usr/bin"});
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_FALSE(r.timedOut);

  // A child left behind holding the output open does not hang the probe.
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's output, so reading until that output closes would
  // wait the full 30 seconds. The shell itself ends at once, which is why the exit code is 0.
  r = RunProbeCommand(platform::CancelToken(), ProbeWrap::Unconfined(), "/bin/sh", {"-c", "(sleep 30 &) ; echo quick"},
                      std::chrono::milliseconds(500), std::vector<std::string>{"PATH=/bin:/usr/bin"});
  EXPECT_EQ(r.output, "quick\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Cancelled before the run starts, so timedOut is set by the context here and not by the
  // 30-second limit.
  platform::CancelToken ctx;
  ctx.Cancel();
  r = RunProbeCommand(ctx, ProbeWrap::Unconfined(), "/bin/sh", {"-c", "sleep 30"}, std::chrono::seconds(30),
                      std::vector<std::string>{"PATH=/bin:/usr/bin"});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(ProbeText("/usr/bin/codex", {"login", "status"}), "codex login status");
}

// A probe whose caller gave no wrap never starts outside the boundary of a
// host that has one; a wrap given, or the deliberate unconfined choice, is
// what the probe starts through.
TEST(ChildEnv, AProbeWithoutAWrapIsRefusedWhereTheHostHasABoundary) {
  namespace fs = std::filesystem;
  auto dir = platform::MakeTempDir(fs::temp_directory_path().string(), "vt-probe-wrap-");
  ASSERT_TRUE(dir.ok());
  // Shows that the shell ran even when no output was captured.
  const std::string marker = *dir + "/started";
  const std::vector<std::string> args = {"-c", "touch '" + marker + "'; echo ran"};
  const std::vector<std::string> env = {"PATH=/bin:/usr/bin"};

  // A default ProbeWrap means that no wrap was given, which differs from the explicit
  // ProbeWrap::Unconfined() used in the tests above.
  ProbeRun r = RunProbeCommand(platform::CancelToken(), ProbeWrap(), "/bin/sh", args, std::chrono::seconds(10), env);
  if (HostHasProbeBoundary()) {
    EXPECT_EQ(r.startError, kProbeWithoutWrap);
    EXPECT_FALSE(fs::exists(marker)) << "the probe ran outside the boundary";
  } else {
    EXPECT_EQ(r.startError, "");
    EXPECT_EQ(r.output, "ran\n");
  }
  // Must go before the second run, or a marker left by the first would satisfy the later existence
  // check.
  fs::remove(marker);

  std::vector<std::string> wrapped;
  // Passes the command on unchanged and only notes its program. It holds a reference to the list,
  // which therefore has to outlive it.
  const ProbeWrap counting([&wrapped](const PreparedCommand& cmd) {
    wrapped.push_back(cmd.program);
    return SandboxWrap{cmd, {}, nullptr};
  });
  r = RunProbeCommand(platform::CancelToken(), counting, "/bin/sh", args, std::chrono::seconds(10), env);
  EXPECT_EQ(r.output, "ran\n") << r.startError;
  // One entry means that the wrap was asked exactly once for the run.
  EXPECT_EQ(wrapped, std::vector<std::string>{"/bin/sh"});
  EXPECT_TRUE(fs::exists(marker));
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace runtimes
