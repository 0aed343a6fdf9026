/*
 * Runs task calls such as PendingCommands and Claim through a real client against a fake gateway
 * and checks both ends of the exchange. A test scripts the fake's answers with gw.Script, makes
 * the call, then compares the requests gw recorded with the returned error, the text in out and
 * the pauses in clock. cfg, ctx, out, clock, gw and client come from the shared fixture;
 * MakeClient replaces the client where other options are needed. The read budget tests switch to
 * RealClock and measure how long the call took.
 */
#include "gateway/client.h"

#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/tasks.h"
#include "gateway/test_util.h"

namespace gateway {
namespace {

using fakes::Answer;
using namespace gateway::testing;
using Json = nlohmann::ordered_json;

class ClientTest : public GatewayTest {};

TEST_F(ClientTest, EveryRequestCarriesDeviceTokenAndJsonType) {
  auto list = PendingCommands(*client, ctx);
  ASSERT_FALSE(list.error) << list.error.message();
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, WsPath("/commands"));
  EXPECT_EQ(reqs[0].query, "status=pending");
  EXPECT_EQ(reqs[0].Header("X-Device-Id"), kDevice);
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(ClientTest, EmptyTokenStillSendsBearer) {
  cfg.token = "";
  MakeClient({});
  auto list = PendingCommands(*client, ctx);
  EXPECT_EQ(HttpStatusOf(list.error), 401);
  EXPECT_EQ(list.error.message(),
            "GET " + gw.base_url() + WsPath("/commands?status=pending") + " → 401 未授权：令牌不对或该工作区没有令牌");
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer");  // the server trims the trailing blank
}

TEST_F(ClientTest, UnsafeIdsNeverReachTheGateway) {
  // Each id would change the URL if pasted into a path: by a separator, a query or fragment mark,
  // a ready-made percent escape, a blank or control byte, a dot segment, or by leaving the segment
  // empty. The four calls are tried one by one, since one that skipped the check would leave a
  // request in gw.
  for (std::string id : std::vector<std::string>{"../agents", "a/b", "a?x=1", "a#f", "a%2e", "a b", std::string("a\x01"), "..", ""}) {
    EXPECT_EQ(CommandState(*client, ctx, id).error().kind(), kBadIdKind) << id;
    EXPECT_EQ(Claim(*client, ctx, id).error().kind(), kBadIdKind) << id;
    EXPECT_EQ(PostProgress(*client, ctx, id, 1, {{"", "读文件", ""}}).kind(), kBadIdKind) << id;
    EXPECT_EQ(ReportWithEvidence(*client, ctx, id, "done", "", {}).kind(), kBadIdKind) << id;
  }
  // The workspace id is a path segment too, so it is held to the same check. cfg is changed
  // without a new MakeClient, which works because the client reads it on each call.
  cfg.ws = "../../other";
  EXPECT_EQ(PendingCommands(*client, ctx).error.kind(), kBadIdKind);
  EXPECT_TRUE(gw.Requests().empty());
}

TEST_F(ClientTest, LineBreaksNeverReachAHeader) {
  struct Case {
    std::string token, says;
  } cases[] = {
      {"tok\r\nX-Admin: 1", "工作区令牌里有换行符"},
      {"tok\n", "工作区令牌里有换行符"},
      {std::string("t\0k", 3), "工作区令牌里有NUL 字符"},
      {"t\x1bk", "工作区令牌里有控制字符"},
  };
  for (const auto& c : cases) {
    cfg.token = c.token;
    auto err = PendingCommands(*client, ctx).error;
    EXPECT_EQ(err.kind(), kBadIdKind);
    EXPECT_EQ(err.message().rfind(c.says, 0), 0u) << err.message();
  }
  cfg.token = kToken;
  cfg.device = "cli-x\r\nAuthorization: Bearer other";
  EXPECT_EQ(PendingCommands(*client, ctx).error.kind(), kBadIdKind);
  EXPECT_TRUE(gw.Requests().empty());
}

TEST_F(ClientTest, NonJsonAnswerIsADecodingErrorWithoutRetry) {
  for (std::string body : {"", "<html>ok</html>"}) {
    // One answer is scripted per pass, and the count of two below shows that neither body led to a
    // second try. An empty body counts as broken JSON even with status 200.
    gw.Script("GET", WsPath("/commands"), {Answer::Status(200, body)});
    auto r = PendingCommands(*client, ctx);
    EXPECT_EQ(r.error.kind(), kJsonKind) << body;
  }
  EXPECT_EQ(gw.Requests().size(), 2u);
  EXPECT_EQ(out.str(), "");
}

TEST_F(ClientTest, TransportFailuresAreRetriedWithLines) {
  // Two dropped connections use up the script, and the third try gets the fake's normal answer:
  // three requests, with pauses of 1 s and 3 s between them. The pauses are recorded rather than
  // slept.
  gw.Script("GET", WsPath("/commands"), {Answer::Close(), Answer::Close()});
  auto r = PendingCommands(*client, ctx);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(gw.Requests().size(), 3u);
  EXPECT_EQ(clock.Pauses(), (std::vector<Duration>{std::chrono::seconds(1), std::chrono::seconds(3)}));
  EXPECT_NE(out.str().find("  ↻ 读取待办任务队列第 1 次失败（Get \"" + gw.base_url()), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  ↻ 读取待办任务队列第 2 次失败（"), std::string::npos);
}

TEST_F(ClientTest, HttpErrorsAreNotRetried) {
  gw.Script("GET", WsPath("/commands"), {Answer::Error(500, "syncv1: 数据库忙")});
  auto r = PendingCommands(*client, ctx);
  EXPECT_EQ(r.error.message(), "数据库忙（GET " + gw.base_url() + WsPath("/commands?status=pending") + " → 500）");
  EXPECT_EQ(gw.Requests().size(), 1u);
  EXPECT_EQ(out.str(), "");
}

// A gateway that never answers: the read budget ends the read however long
// each attempt would wait.
TEST_F(ClientTest, HangingGatewayIsBoundedByTheReadBudget) {
  ClientOptions opts;
  // The gateway hangs in real time, so the budget has to be measured on the real clock. The 350 ms
  // lower bound further down leaves 50 ms of slack under the 400 ms budget and rules out a call
  // that gave up at once.
  opts.clock = &RealClock();
  opts.read_budget = std::chrono::milliseconds(400);
  MakeClient(opts);
  gw.Script("GET", WsPath("/commands"), {Answer::Hang()});
  auto start = std::chrono::steady_clock::now();
  auto r = PendingCommands(*client, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  gw.ReleaseHangs();
  EXPECT_EQ(r.error.kind(), kDeadlineKind) << r.error.message();
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GE(took, std::chrono::milliseconds(350));
}

// A list on a slow link: bytes keep coming, the whole answer takes several
// times the read budget. A command's read of it is bounded by the gateway's
// silence and by the document limit; the run loop's poll of the same answer
// still ends with the budget.
TEST_F(ClientTest, ALongAnswerIsBoundedBySilenceNotByTheBudget) {
  using std::chrono::milliseconds;
  std::string list = "{\"commands\":[";
  for (int i = 0; i < 40; ++i) list += std::string(i ? "," : "") + "{\"id\":\"t" + std::to_string(i) + "\"}";
  list += "]}";
  ClientOptions opts;
  opts.clock = &RealClock();
  opts.read_budget = milliseconds(300);
  opts.document_limit = milliseconds(2500);
  // The table holds no strings of its own: GCC 12 at -O3 takes the
  // destruction of such an array for a read of uninitialised members.
  struct Case {
    const char* name;
    // Bytes per write. The list is 524 bytes long, and 524 / 12 + 1 is 44, which makes 12 pieces
    // at 100 ms each: over a second in all, against a 300 ms budget.
    std::size_t piece;
    milliseconds every;
    // Bytes after which the server stops sending. With 200 and pieces of 50, four pieces go out
    // and then 300 ms of silence must pass, hence the lower bound of 600 ms.
    std::size_t silent_after;
    // An endless answer never falls silent, so the document limit of 2500 ms has to stop it, and
    // that ends as a transport error rather than a deadline.
    bool endless;
    bool as_command;
    std::string_view kind;  // empty: read whole
    std::string_view says;
    milliseconds at_least, below;
  } cases[] = {
      {"slow but steady", list.size() / 12 + 1, milliseconds(100), std::string::npos, false, true, "", "",
       milliseconds(1000), milliseconds(2500)},
      {"goes silent", 50, milliseconds(100), 200, false, true, kDeadlineKind, "连续 300ms 没有收到任何数据，已放弃",
       milliseconds(600), milliseconds(2500)},
      {"silent from the start", 50, milliseconds(100), 0, false, true, kDeadlineKind, "连续 300ms 没有收到任何数据",
       milliseconds(300), milliseconds(2000)},
      {"never ends", 100, milliseconds(100), std::string::npos, true, true, kTransportKind, "timed out",
       milliseconds(2400), milliseconds(4000)},
      {"the run loop's poll", list.size() / 12 + 1, milliseconds(100), std::string::npos, false, false, kDeadlineKind,
       "context deadline exceeded", milliseconds(250), milliseconds(1000)},
  };
  for (auto& c : cases) {
    TrickleServer slow({list, c.piece, c.every, c.silent_after, c.endless});
    cfg.api = slow.Api();
    MakeClient(opts);
    auto start = std::chrono::steady_clock::now();
    auto r = c.as_command ? AllCommands(*client, ctx, ReadBound::kProgress) : PendingCommands(*client, ctx);
    auto took = std::chrono::steady_clock::now() - start;
    // The client goes first: slow is destroyed at the end of this pass, and the client may still
    // hold a connection to it.
    client.reset();
    if (c.kind.empty()) {
      EXPECT_FALSE(r.error) << c.name << ": " << r.error.message();
      EXPECT_EQ(r.tasks.size(), 40u) << c.name;
    } else {
      EXPECT_EQ(r.error.kind(), c.kind) << c.name << ": " << r.error.message();
      EXPECT_NE(r.error.message().find(c.says), std::string::npos) << c.name << ": " << r.error.message();
    }
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    EXPECT_EQ(slow.Requests(), 1) << c.name;  // past the budget nothing is tried again
  }
}

TEST_F(ClientTest, InterruptEndsARequestInFlight) {
  gw.Script("POST", WsPath("/commands/{id}/claim"), {Answer::Hang()});
  // Cancels from a second thread, since Claim blocks this one. The 150 ms give the request time to
  // get under way; a cancel before it was sent would test a different path.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.Cancel("interrupt");
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Claim(*client, ctx, "t1");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  gw.ReleaseHangs();
  EXPECT_EQ(r.error().kind(), kCanceledKind) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(ClientTest, AnswerBodyIsCapped) {
  ClientOptions opts;
  opts.max_body = 1024;
  MakeClient(opts);
  // Sent compressed to well under the cap: the cap holds for what the body
  // decodes to.
  const std::string big = std::string(4096, ' ') + "{}";
  // Scripted twice because the raw client below takes the first answer.
  gw.Script("GET", WsPath("/commands"), {Answer::Status(200, big), Answer::Status(200, big)});
  httplib::Client raw("127.0.0.1", gw.port());
  // Keeps the body as it came over the wire. Without this look at the raw answer the test could
  // pass on an uncompressed body and prove nothing about the decoded size.
  raw.set_decompress(false);
  auto wire = raw.Get(WsPath("/commands"), {{"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(wire);
  EXPECT_NE(wire->get_header_value("Content-Encoding"), "");
  EXPECT_LT(wire->body.size(), opts.max_body);
  auto r = PendingCommands(*client, ctx);
  EXPECT_EQ(r.error.kind(), kTooLargeKind) << r.error.message();
  EXPECT_EQ(out.str(), "");
}

TEST_F(ClientTest, EachCallHasACapThatFitsWhatItCarries) {
  // A task list may be large, a permissions answer may not.
  std::string padded = "{\"commands\":[]," + std::string(2u << 20, ' ') + "\"x\":1}";
  gw.Script("GET", WsPath("/commands"), {Answer::Status(200, padded)});
  EXPECT_FALSE(PendingCommands(*client, ctx).error);
  std::string perms = "{\"effective\":{}," + std::string(2u << 20, ' ') + "\"x\":1}";
  gw.Script("GET", WsPath("/permissions"), {Answer::Status(200, perms)});
  EXPECT_EQ(PermissionsFor(*client, ctx).error.kind(), kTooLargeKind);
  // An error body is read for its first words only, and shown clipped.
  gw.Script("GET", WsPath("/commands"), {Answer::Status(500, std::string(1u << 20, 'z'))});
  auto r = PendingCommands(*client, ctx);
  EXPECT_EQ(HttpStatusOf(r.error), 500);
  EXPECT_LT(r.error.message().size(), kShownErrorText + 400);
  EXPECT_NE(r.error.message().find("…（太长，后面的省略了）"), std::string::npos);
}

TEST_F(ClientTest, RequestsThatCannotBeBuiltAreNotRetried) {
  // A scheme that is not HTTP, a port above 65535, a line break and an embedded NUL. The explicit
  // length carries the last one past its NUL.
  for (std::string api : {std::string("ftp://127.0.0.1:21"), std::string("http://127.0.0.1:99999"),
                          std::string("http://127.0.0.1:1\n/x"), std::string("http://127.0.0.1\0.evil", 21)}) {
    cfg.api = api;
    auto r = PendingCommands(*client, ctx);
    EXPECT_EQ(r.error.kind(), kBadRequestKind) << r.error.message();
    EXPECT_FALSE(IsTransientTransportErr(r.error));
  }
  EXPECT_TRUE(clock.Pauses().empty());
  EXPECT_EQ(out.str(), "");
  // A redirect to another scheme is refused, not retried.
  cfg.api = gw.base_url();
  Answer moved = Answer::Status(302, "");
  moved.headers = {{"Location", "file:///etc/passwd"}};
  gw.Script("GET", WsPath("/commands"), {moved});
  auto r = PendingCommands(*client, ctx);
  EXPECT_EQ(r.error.kind(), kBadRequestKind) << r.error.message();
  EXPECT_TRUE(clock.Pauses().empty());
}

TEST_F(ClientTest, TokenIsNotForwardedOnARedirectToAnotherHost) {
  fakes::FakeGateway other;
  ASSERT_FALSE(other.Start(0));
  // other knows the same workspace and token, so a forwarded token would have been accepted. The
  // 401 and the empty header together show that the redirect was followed without it.
  other.AddWorkspace(kWs, kToken);
  std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + WsPath("/commands");
  gw.Script("GET", WsPath("/commands"), {Answer{Answer::Kind::kRespond, 302, "", "text/plain", {{"Location", elsewhere}}}});
  auto r = PendingCommands(*client, ctx);
  auto reqs = other.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(HttpStatusOf(r.error), 401);
  client.reset();
  other.Stop();
}

TEST_F(ClientTest, ConnectionIsReusedAcrossCalls) {
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(PendingCommands(*client, ctx).error);
  EXPECT_EQ(client->transport().ConnectsSoFar(), 1);
}

TEST_F(ClientTest, AddressSwitchIsSeenWholeByConcurrentRequests) {
  fakes::FakeGateway other;
  ASSERT_FALSE(other.Start(0));
  other.AddWorkspace(kWs, kToken);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        auto r = PendingCommands(*client, ctx);
        if (r.error) {
          std::lock_guard<std::mutex> l(mu);
          if (first_error.empty()) first_error = r.error.message();
          ++failures;
        }
      }
    });
  }
  // Switch back and forth, each time until the new address has been used.
  for (int i = 0; i < 10; ++i) {
    // The client starts on gw, so even passes go to other and odd ones back to gw, and each pass
    // is a real switch.
    fakes::FakeGateway& target = i % 2 == 0 ? other : gw;
    std::size_t before = target.Requests().size();
    client->SetApi(target.base_url());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for three requests more than before the switch, with ten seconds as the limit so that
    // a lost switch fails the check below instead of hanging.
    while (target.Requests().size() <= before + 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(target.Requests().size(), before + 2) << i;
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  client.reset();
  other.Stop();
}

TEST_F(ClientTest, ExecutionIdsAreRememberedPerTask) {
  client->RememberExecution("t1", "");
  EXPECT_EQ(client->ExecutionOf("t1"), "");
  client->RememberExecution("t1", "e1");
  client->RememberExecution("t2", "e2");
  Json body = Json::object();
  client->WithExecution(body, "t1");
  EXPECT_EQ(body.dump(), R"({"execution_id":"e1"})");
  Json none = Json::object();
  client->WithExecution(none, "t3");
  EXPECT_EQ(none.dump(), "{}");
}

TEST(QueryEscapeTest, Forms) {
  // In a query a blank becomes +, and so a real + must become %2B; in a path + stands for itself,
  // so the blank is written %20.
  EXPECT_EQ(QueryEscape("cli-my host/x?&=+"), "cli-my+host%2Fx%3F%26%3D%2B");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

}  // namespace
}  // namespace gateway
