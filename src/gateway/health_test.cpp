/*
 * Runs the health and token probes against a fake gateway whose answers are scripted per route.
 * The long test keeps one fake throughout, so its order matters: the request log is cleared before
 * the check that nothing was sent, and the fake is stopped last because the final probes need a
 * dead address.
 */
#include "gateway/health.h"

#include <gtest/gtest.h>

#include "tests/fakes/gateway/fake_gateway.h"

namespace gateway {
namespace {

using fakes::Answer;

TEST(HealthTest, ProbeBudget) {
  // Padding and upper case must not hide the https scheme.
  EXPECT_EQ(ProbeBudget(" HTTPS://gw.example "), std::chrono::seconds(8));
  EXPECT_EQ(ProbeBudget("http://10.0.0.2:18091"), std::chrono::seconds(2));
  EXPECT_EQ(ProbeBudget(""), std::chrono::seconds(2));
}

TEST(HealthTest, HealthAndTokenVerdicts) {
  fakes::FakeGateway gw;
  ASSERT_FALSE(gw.Start(0));
  gw.AddWorkspace("ws1", "tok");
  platform::CancelToken ctx;
  std::string base = gw.base_url();
  EXPECT_TRUE(Healthy(ctx, base));
  // /api/healthz failing falls back to /healthz.
  gw.Script("GET", "/api/healthz", {Answer::Status(503)});
  EXPECT_TRUE(Healthy(ctx, base));
  gw.Script("GET", "/api/healthz", {Answer::Status(503)});
  gw.Script("GET", "/healthz", {Answer::Status(204)});
  // 204 is a success status, yet health demands exactly 200, so neither path passes.
  EXPECT_FALSE(Healthy(ctx, base));

  // The trailing slash and the padded identity must leave no trace in the path or the header
  // checked below.
  EXPECT_EQ(VerifyWorkspaceToken(ctx, base + "/", {" ws1 ", " tok "}), TokenVerdict::kRecognised);
  auto last = gw.Requests().back();
  EXPECT_EQ(last.path, "/api/workspaces/ws1");
  EXPECT_EQ(last.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(last.Header("X-Device-Id"), "");
  EXPECT_EQ(VerifyWorkspaceToken(ctx, base, {"ws1", "other"}), TokenVerdict::kForeign);
  gw.Script("GET", "/api/workspaces/{ws}", {Answer::Error(403, "forbidden")});
  EXPECT_EQ(VerifyWorkspaceToken(ctx, base, {"ws1", "tok"}), TokenVerdict::kRecognised);
  gw.Script("GET", "/api/workspaces/{ws}", {Answer::Error(500, "x")});
  EXPECT_EQ(VerifyWorkspaceToken(ctx, base, {"ws1", "tok"}), TokenVerdict::kUnsure);
  // A big answer is not read through; its status still counts.
  gw.Script("GET", "/api/workspaces/{ws}", {Answer::Status(200, std::string(100000, ' ') + "{}")});
  EXPECT_EQ(VerifyWorkspaceToken(ctx, base, {"ws1", "tok"}), TokenVerdict::kRecognised);

  // With the log emptied, the check below covers just these two calls: a blank token and an
  // address that trims to nothing.
  gw.ClearRequests();
  EXPECT_EQ(VerifyWorkspaceToken(ctx, base, {"ws1", " "}), TokenVerdict::kUnsure);
  EXPECT_EQ(VerifyWorkspaceToken(ctx, " / ", {"ws1", "tok"}), TokenVerdict::kUnsure);
  EXPECT_TRUE(gw.Requests().empty());

  gw.Script("GET", "/api/healthz", {Answer::Hang()});
  auto start = std::chrono::steady_clock::now();
  // The hanging first path uses up the whole 300 ms, leaving nothing for /healthz. The 2 s bound
  // below is loose slack for slow machines.
  EXPECT_FALSE(HealthyWithin(ctx, base, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  gw.ReleaseHangs();
  gw.Stop();
  EXPECT_FALSE(Healthy(ctx, base));
  EXPECT_EQ(VerifyWorkspaceToken(ctx, base, {"ws1", "tok"}), TokenVerdict::kUnsure);
}

}  // namespace
}  // namespace gateway
