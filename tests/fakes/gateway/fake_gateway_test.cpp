#include "tests/fakes/gateway/fake_gateway.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <future>
#include <memory>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "platform/direct_start.h"
#include "platform/process_signal.h"
#include "platform/tcp.h"
#include "tests/fakes/gateway/gateway_state.h"

namespace fakes {
namespace {

using namespace std::chrono_literals;

TEST(FakeGatewayPatterns, MatchWholeSegments) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
    const char* id;  // the {id} found, when matched
  };
  const Case cases[] = {
      {"/api/healthz", "/api/healthz", true, ""},
      {"/api/healthz", "/api/healthz/", false, ""},
      {"/api/healthz", "/api", false, ""},
      {"/api/*", "/api/x/y", true, ""},
      {"/api/*", "/apix", false, ""},
      {"*", "/anything", true, ""},
      {"/c/{id}/claim", "/c/t1/claim", true, "t1"},
      {"/c/{id}/claim", "/c//claim", false, ""},
      {"/c/{id}/claim", "/c/t1/claim/x", false, ""},
      {"/c/{id}/claim", "/c/t1", false, ""},
      {"/c/{id}/*", "/c/t1", true, "t1"},
      {"/c/{id}/*", "/c/t1/a/b", true, "t1"},
      {"/c/{id}/*", "/c", false, ""},
      {"", "", true, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> params;
    EXPECT_EQ(internal::MatchPattern(c.pattern, c.path, &params), c.match) << c.pattern << " " << c.path;
    // Rows without an {id} carry an empty string and skip this check. In the rows that match with
    // one, the captured text must be the bare segment, such as "t1" from "/c/t1/a/b", not the rest
    // of the path.
    if (c.match && *c.id != 0) {
      EXPECT_EQ(params["id"], c.id) << c.pattern << " " << c.path;
    }
  }
  // A blob path has a key after "/blobs/", here 64 hex digits, the length of a SHA-256 in hex. The
  // bare collection path does not count as one.
  EXPECT_TRUE(internal::IsBlobPath("/api/workspaces/ws-1/blobs/" + std::string(64, 'a')));
  EXPECT_FALSE(internal::IsBlobPath("/api/workspaces/ws-1/blobs"));
}

const char kWs[] = "ws-1";
const char kToken[] = "tok-1";

// Gives each test a running gateway of its own with workspace ws-1 already in it, so tasks,
// scripts and logs do not carry over between tests. Auth and WsPath build the headers and paths
// that Get and Post send by default; tests that need another token, workspace or content type call
// Client() directly.
class FakeGatewayTest : public ::testing::Test {
 protected:
  // An Error converts to true when something failed, so ASSERT_FALSE means the start succeeded.
  // Start without a port picks a free one, which keeps parallel test runs from colliding.
  void SetUp() override {
    ASSERT_FALSE(gw_.Start());
    gw_.AddWorkspace(kWs, kToken, "demo");
  }

  // Returns a new client per call, so threads that send requests at the same time do not share a
  // connection. The 10 second read timeout bounds how long an unanswered request can hold up a
  // test.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", gw_.port());
    c.set_read_timeout(10, 0);
    return c;
  }

  // An empty device leaves the X-Device-Id header out altogether, which is how the tests send a
  // request without a device.
  static httplib::Headers Auth(const std::string& device = "dev-a", const std::string& token = kToken) {
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    if (!device.empty()) h.emplace("X-Device-Id", device);
    return h;
  }

  // `rest` starts with "/", or is empty to address the workspace object itself.
  static std::string WsPath(const std::string& rest) { return std::string("/api/workspaces/") + kWs + rest; }

  httplib::Result Get(const std::string& rest, const httplib::Headers& h = Auth()) {
    return Client().Get(WsPath(rest), h);
  }
  // A null body is sent as no bytes, not as the text "null". Claim and cancel are posted this way.
  httplib::Result Post(const std::string& rest, const Json& body, const httplib::Headers& h = Auth()) {
    return Client().Post(WsPath(rest), h, body.is_null() ? "" : body.dump(), "application/json");
  }

  // A transport failure is recorded without ending the test, and null is returned because there is
  // no response to read. Text that is not JSON gives a discarded value instead of an exception.
  static Json BodyOf(const httplib::Result& r) {
    EXPECT_TRUE(r) << "transport error " << int(r.error());
    if (!r) return nullptr;
    return Json::parse(r->body, nullptr, false);
  }

  // Destroyed after the test body's locals, so futures that are still waiting on a request finish
  // while the gateway exists.
  FakeGateway gw_;
};

// Keeps the order of the answer, so comparisons also check how tasks are sorted. The answer must
// contain "commands": indexing a const Json does not add a missing member.
std::vector<std::string> Ids(const Json& list_answer) {
  std::vector<std::string> ids;
  for (const auto& t : list_answer["commands"]) ids.push_back(t["id"].get<std::string>());
  return ids;
}

// Follows one task from pending through claimed to done. The claim hands out an execution_id,
// which the later posts send back, and a finished task accepts no further result.
TEST_F(FakeGatewayTest, TaskLifeCycle) {
  // The explicit std::string picks the overload that takes raw text; the other overload takes a
  // record that is already built.
  auto id = gw_.SeedTask(kWs, std::string(R"({"text":"给项目写个 README"})"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  // A status given in the seed is kept, so this task shows up in the full list but not under
  // status=pending.
  auto other = gw_.SeedTask(kWs, Json{{"text", "已经做完的"}, {"status", "done"}});
  ASSERT_TRUE(other.ok());

  auto pending = Get("/commands?status=pending");
  ASSERT_EQ(pending->status, 200);
  EXPECT_EQ(Ids(BodyOf(pending)), std::vector<std::string>{*id});
  // Without a filter the finished task is listed too, in the order of seeding.
  EXPECT_EQ(Ids(BodyOf(Get("/commands"))), (std::vector<std::string>{*id, *other}));

  auto claim = Post("/commands/" + *id + "/claim", nullptr);
  ASSERT_EQ(claim->status, 200);
  std::string exec = BodyOf(claim).value("execution_id", "");
  EXPECT_FALSE(exec.empty());

  // Every later claim is refused with a reason, from this device or another.
  for (const char* device : {"dev-a", "dev-b"}) {
    // A claim is not repeatable, not even for dev-a, which holds the task. A client that lost the
    // first answer gets 409 here, not its execution_id again.
    auto again = Post("/commands/" + *id + "/claim", nullptr, Auth(device));
    ASSERT_EQ(again->status, 409) << device;
    EXPECT_FALSE(BodyOf(again).value("error", "").empty()) << device;
  }
  EXPECT_EQ(Ids(BodyOf(Get("/commands?status=pending"))), std::vector<std::string>{});

  auto progress = Post("/commands/" + *id + "/progress",
                       Json{{"seq", 1}, {"lines", {{{"kind", "tool"}, {"action", "读文件"}}}}});
  EXPECT_EQ(progress->status, 200);
  // The "loop" object ends up in the task record itself, while progress goes to the task's log;
  // both are read back below.
  auto loop = Post("/commands/" + *id + "/loop", Json{{"loop", {{"turns", 1}}}, {"execution_id", exec}});
  EXPECT_EQ(loop->status, 200);

  // Another device cannot conclude the task.
  EXPECT_EQ(Post("/commands/" + *id + "/result", Json{{"status", "done"}}, Auth("dev-b"))->status, 409);

  auto result = Post("/commands/" + *id + "/result",
                     Json{{"status", "done"}, {"summary", "写好了"}, {"error", ""}, {"execution_id", exec}});
  EXPECT_EQ(result->status, 200);
  // A second result for the finished task is refused.
  EXPECT_EQ(Post("/commands/" + *id + "/result", Json{{"status", "done"}, {"execution_id", exec}})->status, 409);

  Json task = BodyOf(Get("/commands/" + *id));
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["summary"], "写好了");
  // The result was sent with an empty error, and an empty error is not stored as a member of the
  // record.
  EXPECT_FALSE(task.contains("error"));
  EXPECT_EQ(task["claimed_by"], "dev-a");
  EXPECT_EQ(task["execution_id"], exec);
  EXPECT_EQ(task["attempts"], 1);
  EXPECT_EQ(task["loop"]["turns"], 1);
  EXPECT_TRUE(task.contains("completed_at"));
  // The HTTP route and the in-process call must show the same record. Json is an ordered type
  // here, so the members must also come in the same order.
  EXPECT_EQ(*gw_.TaskJson(kWs, *id), task);

  // Progress is kept beside the task, one entry per post, with the posted seq and lines inside it.
  Json log = *gw_.TaskLog(kWs, *id);
  ASSERT_EQ(log["progress"].size(), 1u);
  EXPECT_EQ(log["progress"][0]["seq"], 1);
  EXPECT_EQ(log["progress"][0]["lines"][0]["action"], "读文件");

  EXPECT_EQ(Get("/commands/no-such-task")->status, 404);
}

// Eight devices claim the same task at once, and the gateway must let exactly one through: one 200
// and seven 409.
TEST_F(FakeGatewayTest, ConcurrentClaimsHaveOneWinner) {
  std::string id = *gw_.SeedTask(kWs, Json{{"text", "抢"}});
  std::vector<std::future<int>> claims;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async gives each claim a thread. The default policy may put the work off until
    // get(), which would run the claims one after another and test no race.
    claims.push_back(std::async(std::launch::async, [this, id, i] {
      auto r = Post("/commands/" + id + "/claim", nullptr, Auth("dev-" + std::to_string(i)));
      // A transport failure becomes -1, which counts as neither won nor refused, so the totals
      // below would not add up to 1 and 7.
      return r ? r->status : -1;
    }));
  }
  int won = 0, refused = 0;
  for (auto& f : claims) {
    int status = f.get();
    won += status == 200;
    refused += status == 409;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 7);
  // Refused claims do not raise the attempt count.
  EXPECT_EQ(gw_.TaskJson(kWs, id)->at("attempts"), 1);
}

// Refuses text that is not JSON, a record that is not an object, an unknown workspace and an id
// already in use. The duplicate must leave the first record as it was, with its text still "x".
TEST_F(FakeGatewayTest, SeedTaskRefusesBadRecords) {
  EXPECT_FALSE(gw_.SeedTask(kWs, std::string("{not json")).ok());
  EXPECT_FALSE(gw_.SeedTask(kWs, Json::array()).ok());
  EXPECT_FALSE(gw_.SeedTask("no-such-ws", Json{{"text", "x"}}).ok());
  ASSERT_TRUE(gw_.SeedTask(kWs, Json{{"id", "t1"}, {"text", "x"}}).ok());
  EXPECT_FALSE(gw_.SeedTask(kWs, Json{{"id", "t1"}, {"text", "again"}}).ok());
  EXPECT_EQ(gw_.TaskJson(kWs, "t1")->at("text"), "x");
}

// The execution_id decides whose posts count. After a release and a new claim, posts with the
// first id are refused even when they come from the device that now holds the task.
TEST_F(FakeGatewayTest, ReleaseRequeuesAndSupersedesTheOldExecution) {
  std::string id = *gw_.SeedTask(kWs, Json{{"text", "t"}});
  std::string first = BodyOf(Post("/commands/" + id + "/claim", nullptr))["execution_id"];

  // An unknown release_kind is a bad request and changes nothing: the proper release that follows
  // still succeeds with the same execution.
  EXPECT_EQ(Post("/commands/" + id + "/release", Json{{"reason", "x"}, {"release_kind", "bogus"}})->status, 400);
  // A runtime_switch release puts the task back to pending, clears claimed_by, counts one runtime
  // switch and records ran_runtime among the tried runtimes.
  auto release = Post("/commands/" + id + "/release", Json{{"reason", "runtime_switch_quota"},
                                                            {"ran_runtime", "codex"},
                                                            {"changes", nullptr},
                                                            {"release_kind", "runtime_switch"},
                                                            {"execution_id", first}});
  ASSERT_EQ(release->status, 200);
  Json task = *gw_.TaskJson(kWs, id);
  EXPECT_EQ(task["status"], "pending");
  EXPECT_FALSE(task.contains("claimed_by"));
  EXPECT_EQ(task["runtime_switches"], 1);
  EXPECT_EQ(task["tried_runtimes"], Json::array({"codex"}));

  std::string second = BodyOf(Post("/commands/" + id + "/claim", nullptr, Auth("dev-b")))["execution_id"];
  EXPECT_NE(second, first);
  // The first run's posts no longer land.
  EXPECT_EQ(Post("/commands/" + id + "/result", Json{{"status", "done"}, {"execution_id", first}}, Auth("dev-b"))
                ->status,
            409);
  EXPECT_EQ(Post("/commands/" + id + "/result", Json{{"status", "failed"}, {"error", "boom"}, {"execution_id", second}},
                 Auth("dev-b"))
                ->status,
            200);
  task = *gw_.TaskJson(kWs, id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["error"], "boom");
  // Counted per claim and not reset by the release: one for the first run and one for the second.
  EXPECT_EQ(task["attempts"], 2);
}

// Holds one row for each kind of refusal, with a few accepted requests beside them for contrast.
// An unknown workspace answers 401 like a wrong token, not 404, and the device header is asked for
// on /commands but not on the workspace object.
TEST_F(FakeGatewayTest, RefusesWhatTheServiceRefuses) {
  gw_.AddWorkspace("ws-strict", "tok-s");
  gw_.SetStrictDevices("ws-strict", true);
  gw_.AddDevice("ws-strict", "dev-ok");
  // The lambdas in the table capture this client by reference, so it has to outlive the loop that
  // calls them.
  auto c = Client();
  struct Case {
    const char* name;
    std::function<httplib::Result()> call;
    int status;
  };
  std::vector<Case> cases = {
      {"wrong token", [&] { return Get("/commands", Auth("dev-a", "nope")); }, 401},
      {"no token", [&] { return c.Get(WsPath("/commands"), httplib::Headers{{"X-Device-Id", "d"}}); }, 401},
      {"unknown workspace", [&] { return c.Get("/api/workspaces/ws-x/commands", Auth()); }, 401},
      {"no device header", [&] { return Get("/commands", Auth("")); }, 400},
      {"workspace object needs only the token", [&] { return Get("", Auth("")); }, 200},
      {"device outside a strict workspace",
       [&] { return c.Get("/api/workspaces/ws-strict/commands", Auth("dev-other", "tok-s")); }, 403},
      {"registered device", [&] { return c.Get("/api/workspaces/ws-strict/commands", Auth("dev-ok", "tok-s")); }, 200},
      {"malformed JSON", [&] { return c.Post(WsPath("/agents"), Auth(), "{\"id\": ", "application/json"); }, 400},
      {"JSON that is not an object", [&] { return c.Post(WsPath("/agents"), Auth(), "[1]", "application/json"); }, 400},
      {"not JSON content type", [&] { return c.Post(WsPath("/agents"), Auth(), "{}", "text/plain"); }, 415},
      {"missing body member", [&] { return Post("/conflicts", Json{{"source_device", "x"}}); }, 400},
      {"unknown route", [&] { return Get("/nothing-here"); }, 404},
      {"wrong method", [&] { return c.Delete(WsPath("/commands"), Auth()); }, 405},
  };
  for (const auto& tc : cases) {
    auto r = tc.call();
    // A result without a response must not be dereferenced, so a transport failure ends the test
    // here.
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name << ": " << r->body;
    // A refusal must also carry a non-empty "error" text, not just the status.
    if (tc.status >= 400) {
      EXPECT_FALSE(BodyOf(r).value("error", "").empty()) << tc.name;
    }
  }
}

// Takes a permission from request to grant. The device has a pending list, and the task has its
// own awaiting_approval list. A grant may cover the device for good or a single task, and the two
// are reported apart.
TEST_F(FakeGatewayTest, PermissionRequestsAndGrants) {
  std::string id = *gw_.SeedTask(kWs, Json{{"text", "部署"}});
  Json need{{"perm", "exec"}, {"class", "build"}, {"evidence", "npm run build"}, {"why", "要构建"}};
  // Only the device running the task may ask.
  EXPECT_EQ(Post("/commands/" + id + "/permissions/request", Json{{"needs", {need}}})->status, 409);
  Post("/commands/" + id + "/claim", nullptr);
  EXPECT_EQ(Post("/commands/" + id + "/permissions/request", Json{{"needs", {need}}})->status, 200);
  EXPECT_EQ(Post("/commands/" + id + "/boundary/request",
                 Json{{"runtime", "claude"}, {"needs", {need}}, {"boundary", {{"present", true}}}})
                ->status,
            200);

  // Nothing is granted yet, so exec is waiting in both lists. task_effective is left out until
  // there is a grant to report.
  Json perms = BodyOf(Get("/permissions?task=" + id));
  EXPECT_EQ(perms["effective"], Json::object());
  EXPECT_EQ(perms["pending"], Json::array({"exec"}));
  EXPECT_EQ(perms["awaiting_approval"], Json::array({"exec"}));
  EXPECT_FALSE(perms.contains("task_effective"));

  // Two kinds of grant: read for the device, exec for this task alone. For the task they add up to
  // exec and read, and task_only names exec because the device does not hold it by itself.
  gw_.Grant(kWs, "dev-a", {"read"});
  gw_.Grant(kWs, "dev-a", {"exec"}, id);
  gw_.AckBoundary(kWs, "dev-a", id);
  perms = BodyOf(Get("/permissions?task=" + id));
  EXPECT_EQ(perms["task_effective"], (Json{{"exec", true}, {"read", true}}));
  EXPECT_EQ(perms["task_only"], Json::array({"exec"}));
  // Granting exec also took it off both waiting lists; awaiting_approval disappears from the
  // answer instead of staying as an empty list.
  EXPECT_EQ(perms["pending"], Json::array());
  EXPECT_FALSE(perms.contains("awaiting_approval"));
  EXPECT_EQ(perms["boundary_ack"], true);
  // Without a task only the device's own grants count; other devices have none.
  EXPECT_EQ(BodyOf(Get("/permissions"))["effective"], (Json{{"read", true}}));
  EXPECT_EQ(BodyOf(Get("/permissions", Auth("dev-b")))["effective"], Json::object());
}

// A card taken back leaves the task's approval list, and the device's
// pending list once no other task of the device waits for its tier.
TEST_F(FakeGatewayTest, PermissionWithdrawals) {
  // Both tasks run on dev-a and wait for the same tier, so the device's single "push" entry stands
  // for two requests.
  const std::string one = *gw_.SeedTask(kWs, Json{{"text", "推送"}});
  const std::string two = *gw_.SeedTask(kWs, Json{{"text", "也推送"}});
  const Json push{{"perm", "push"}, {"class", "network_access"}, {"evidence", "git push"}};
  for (const auto& id : {one, two}) {
    Post("/commands/" + id + "/claim", nullptr);
    ASSERT_EQ(Post("/commands/" + id + "/permissions/request", Json{{"needs", {push}}})->status, 200);
  }
  // Withdrawing for the first task clears that task's list, but the device still shows push as
  // pending because the second task waits for it. The second withdrawal below empties the device's
  // list.
  EXPECT_EQ(Post("/commands/" + one + "/permissions/withdraw", Json{{"needs", {push}}})->status, 200);
  EXPECT_FALSE(BodyOf(Get("/permissions?task=" + one)).contains("awaiting_approval"));
  EXPECT_EQ(BodyOf(Get("/permissions?task=" + two))["awaiting_approval"], Json::array({"push"}));
  EXPECT_EQ(BodyOf(Get("/permissions"))["pending"], Json::array({"push"}));
  EXPECT_EQ(Post("/commands/" + two + "/permissions/withdraw", Json{{"needs", {push}}})->status, 200);
  EXPECT_EQ(BodyOf(Get("/permissions"))["pending"], Json::array());
  EXPECT_EQ((*gw_.TaskLog(kWs, one))["permission_withdrawals"].size(), 1u);
  // "needs" has to be a list; a plain string is a bad request.
  EXPECT_EQ(Post("/commands/" + one + "/permissions/withdraw", Json{{"needs", "push"}})->status, 400);
}

// A blob is accepted under the SHA-256 of its bytes and refused under a key that does not fit
// them. Blobs are kept apart by workspace.
TEST_F(FakeGatewayTest, BlobsAreKeyedByTheirHash) {
  // The length is given because the text holds a zero byte, at which the one-argument constructor
  // would stop after four bytes. Counted out: 4 bytes, the zero, 6 letters and 0xff make 12.
  const std::string bytes("PK\x03\x04\0binary\xff", 12);
  const std::string hash = "2b8ed4ca1f6a61d8c35ad0ef85b1e7bd2c3fb4efdf07ec1d0d94a10c1e3f7b10";  // not of `bytes`
  auto c = Client();
  auto mismatch = c.Post(WsPath("/blobs/" + hash), Auth(), bytes, "application/octet-stream");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->status, 400);
  // sha256 of "hello\n".
  const std::string hello = "hello\n";
  const std::string hello_hash = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  EXPECT_EQ(c.Post(WsPath("/blobs/" + hello_hash), Auth(), hello, "application/octet-stream")->status, 200);
  auto got = c.Get(WsPath("/blobs/" + hello_hash), Auth());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, hello);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");

  // The refused upload left nothing behind under its key.
  EXPECT_EQ(c.Get(WsPath("/blobs/" + hash), Auth())->status, 404);
  // Binary bytes come back unchanged.
  const std::string bin_hash = "8d542307716476985107505b468aa28e1d26a7dc05f34ff85d5162aa87847ed4";
  // PUT stores a blob just as POST does.
  EXPECT_EQ(c.Put(WsPath("/blobs/" + bin_hash), Auth(), bytes, "application/octet-stream")->status, 200);
  EXPECT_EQ(c.Get(WsPath("/blobs/" + bin_hash), Auth())->body, bytes);
  EXPECT_EQ(c.Post(WsPath("/blobs/NOT-A-HASH"), Auth(), hello, "application/octet-stream")->status, 400);
  // Blobs belong to their workspace.
  gw_.AddWorkspace("ws-2", "tok-2");
  // The bytes were stored through ws-1, so ws-2 does not find them, although the key is the same.
  EXPECT_EQ(c.Get("/api/workspaces/ws-2/blobs/" + hello_hash, Auth("dev-a", "tok-2"))->status, 404);
}

// A chunk plan has a second valid key, made from the file_hash inside it and not from its own
// bytes. The gateway has to read the plan to accept that key.
TEST_F(FakeGatewayTest, AChunkPlanIsAlsoKeptUnderItsFileKey) {
  auto c = Client();
  const std::string file_hash = base::Sha256Hex("the file");
  const std::string plan = R"({"path":"f","file_hash":")" + file_hash + R"(","chunks":[]})";
  // The second key is the SHA-256 of a fixed prefix followed by the file's hash in hex. Whoever
  // knows the file's hash can work it out without having seen the plan.
  const std::string second = base::Sha256Hex("marrowbay:chunkplan:" + file_hash);
  EXPECT_EQ(c.Post(WsPath("/blobs/" + second), Auth(), plan, "application/octet-stream")->status, 200);
  EXPECT_EQ(c.Get(WsPath("/blobs/" + second), Auth())->body, plan);
  // Under any other key the bytes must hash to the key.
  const std::string other = base::Sha256Hex("marrowbay:chunkplan:" + base::Sha256Hex("another file"));
  // This key was made from another file's hash, so it fits neither the plan's bytes nor the
  // file_hash inside the plan.
  EXPECT_EQ(c.Post(WsPath("/blobs/" + other), Auth(), plan, "application/octet-stream")->status, 400);
  // The key is the right one for the file, but the body has no file_hash to derive it from, and
  // its own hash differs.
  EXPECT_EQ(c.Post(WsPath("/blobs/" + second), Auth(), "not a plan", "application/octet-stream")->status, 400);
}

// "raised" counts the conflicts that are new, not those that were sent. Sending a gives 1; a and b
// gives 1, for b; both again gives 0; a with a new remote_hash gives 1. Reporting the same
// conflict again is therefore harmless.
TEST_F(FakeGatewayTest, AConflictIsRaisedOnce) {
  Json a{{"path", "a"}, {"local_hash", "l"}, {"remote_hash", "r"}, {"kind", "both_modified"}};
  Json b{{"path", "b"}, {"local_hash", "l"}, {"remote_hash", ""}, {"kind", "remote_deleted"}};
  EXPECT_EQ(BodyOf(Post("/conflicts", Json{{"source_device", "dev-b"}, {"conflicts", {a}}}))["raised"], 1);
  EXPECT_EQ(BodyOf(Post("/conflicts", Json{{"source_device", "dev-b"}, {"conflicts", {a, b}}}))["raised"], 1);
  EXPECT_EQ(BodyOf(Post("/conflicts", Json{{"source_device", "dev-b"}, {"conflicts", {a, b}}}))["raised"], 0);
  a["remote_hash"] = "r2";  // the other side changed again: a new question
  EXPECT_EQ(BodyOf(Post("/conflicts", Json{{"source_device", "dev-b"}, {"conflicts", {a}}}))["raised"], 1);
}

// Scripted answers are used up one per matching request, after which the real answer returns. They
// also come before the token, device and content type checks.
TEST_F(FakeGatewayTest, ScriptedAnswersComeFirstThenRunOut) {
  gw_.Script("GET", "/api/workspaces/{ws}/commands",
             {Answer::Error(503, "维护中"), Answer::Status(200, R"({"commands":[]})")});
  // The real list now holds one task while the scripted one is empty, so the sizes 0 and 1 below
  // tell which of the two answered.
  gw_.SeedTask(kWs, Json{{"text", "t"}});

  auto first = Get("/commands");
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(BodyOf(first)["error"], "维护中");
  EXPECT_EQ(BodyOf(Get("/commands"))["commands"].size(), 0u);
  EXPECT_EQ(BodyOf(Get("/commands"))["commands"].size(), 1u);  // scripts used up: the real answer

  // A scripted answer applies before access checks, so a test can fake any
  // status; "*" matches every method and a trailing * any rest of the path.
  gw_.Script("*", "/api/workspaces/*", {Answer::Status(418, "teapot")});
  // This request has no token and the wrong content type, which would normally be refused; the 418
  // shows that the script came first.
  EXPECT_EQ(Client().Post(WsPath("/agents"), httplib::Headers{}, "x", "text/plain")->status, 418);

  // A delayed pass answers as usual, late.
  gw_.Script("GET", "/api/healthz", {Answer::Pass(300ms)});
  // The clock starts before the request is sent, so the measured time covers the whole delay.
  auto start = std::chrono::steady_clock::now();
  auto r = Client().Get("/api/healthz");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(r->status, 200);
}

// Random faults fail about their share of the requests they cover, the
// same ones again for the same seed; scripts still come first, and the
// count says what was injected.
TEST_F(FakeGatewayTest, RandomFaultsFollowTheirRateAndSeed) {
  // Sends 200 requests and writes one character for each, x for a fault and a dot otherwise, so
  // two runs can be compared request by request. Setting the faults again restarts the draws from
  // the seed.
  auto statuses = [&](std::uint64_t seed) {
    gw_.SetFaults({.rate = 0.3, .seed = seed, .method = "GET", .path = "/api/workspaces/*", .answers = {}});
    std::string seen;
    for (int i = 0; i < 200; ++i) seen += Get("/commands")->status == 503 ? 'x' : '.';
    return seen;
  };
  const std::string first = statuses(7);
  const auto failed = std::count(first.begin(), first.end(), 'x');
  // At a rate of 0.3 the mean is 60 faults in 200 with a deviation of about 6.5, so the limits lie
  // nearly four deviations away. With a fixed seed the count does not change from run to run.
  EXPECT_GT(failed, 35);
  EXPECT_LT(failed, 85);
  EXPECT_EQ(statuses(7), first);
  const std::string other = statuses(8);
  EXPECT_NE(other, first);
  // Equals the faults of the seed 8 run alone, so setting faults again also started the count
  // anew. The key holds the path as it was sent, with ws-1 in place of a pattern.
  EXPECT_EQ(gw_.FaultCounts().value("GET /api/workspaces/ws-1/commands", 0L),
            std::count(other.begin(), other.end(), 'x'));
  EXPECT_EQ(Client().Get("/api/healthz")->status, 200);         // outside the path
  EXPECT_NE(Post("/agents", Json{{"id", "a"}})->status, 503);  // another method

  // With a rate of 1 no draw can let a request through, so the 204 below can come only from the
  // script, and the next request gets the fault.
  gw_.SetFaults({.rate = 1, .seed = 1, .method = "*", .path = "/api/*", .answers = {Answer::Error(502, "坏网关")}});
  gw_.Script("GET", "/api/healthz", {Answer::Status(204)});
  EXPECT_EQ(Client().Get("/api/healthz")->status, 204);
  EXPECT_EQ(Client().Get("/api/healthz")->status, 502);
  // Default faults have a rate of 0, which turns them off.
  gw_.SetFaults({});
  EXPECT_EQ(Client().Get("/api/healthz")->status, 200);
}

// Covers the ways a connection can fail instead of bringing an answer. The client sees no response
// in these cases, and the log keeps the requests with status 0.
TEST_F(FakeGatewayTest, ScriptedTransportFailures) {
  // Reset in mid-body: the headers promise more than ever arrives.
  gw_.Script("GET", "/api/healthz", {Answer::ResetMidBody(R"({"ok":)", 500)});
  auto reset = Client().Get("/api/healthz");
  EXPECT_FALSE(reset);
  // The body sent is 6 bytes long but 500 were declared, so the client is still waiting for 494
  // more when the connection closes. That is a read error, not a short answer.
  EXPECT_EQ(reset.error(), httplib::Error::Read);

  gw_.Script("GET", "/api/healthz", {Answer::Close()});
  EXPECT_FALSE(Client().Get("/api/healthz"));

  // A hang lasts until released.
  gw_.Script("GET", "/api/healthz", {Answer::Hang()});
  auto hung = std::async(std::launch::async, [this] { return Client().Get("/api/healthz"); });
  // Still waiting after 300 ms, so the request really hangs and is not just failing at once.
  EXPECT_EQ(hung.wait_for(300ms), std::future_status::timeout);
  gw_.ReleaseHangs();
  // Checked before get(), which would otherwise block until the client's own read timeout.
  ASSERT_EQ(hung.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(hung.get());

  // Logged with no status: nothing was answered.
  auto log = gw_.Requests();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Client().Get("/healthz")->status, 200);
}

// Stop must not wait for hanging answers to end by themselves. Two requests hang at the same time,
// which takes two scripted answers because each is used once.
TEST_F(FakeGatewayTest, StopEndsHangingRequests) {
  gw_.Script("*", "/api/*", {Answer::Hang(), Answer::Hang()});
  auto a = std::async(std::launch::async, [this] { return Get("/commands"); });
  auto b = std::async(std::launch::async, [this] { return Client().Get("/api/healthz"); });
  while (gw_.Requests().size() < 2) std::this_thread::sleep_for(10ms);
  // Both requests are in the log by now, so Stop meets two hanging answers and not connections
  // that have yet to arrive.
  auto start = std::chrono::steady_clock::now();
  gw_.Stop();
  // The limit is half the client's 10 second read timeout, so a client giving up cannot be what
  // let Stop finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
}

// A request is logged as it was sent, even when it is refused. The path is kept without the query,
// and the query without its question mark.
TEST_F(FakeGatewayTest, RequestLogKeepsWhatWasSent) {
  auto c = Client();
  c.Post(WsPath("/commands/t1/progress?attempt=2&device=cli-box"), Auth(), R"({"seq":3})", "application/json");
  c.Get("/__fake/state", httplib::Headers{{"X-Fake-Admin", gw_.admin_token()}});  // not logged
  auto log = gw_.Requests();
  // One entry for two requests: calls to the admin routes stay out of the log.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, WsPath("/commands/t1/progress"));
  EXPECT_EQ(log[0].query, "attempt=2&device=cli-box");
  // Looked up in lower case although it was sent as "Authorization", because header names do not
  // depend on case.
  EXPECT_EQ(log[0].Header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(log[0].Header("X-Device-Id"), "dev-a");
  EXPECT_EQ(log[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].body, R"({"seq":3})");
  EXPECT_EQ(log[0].status, 404);  // no such task
  gw_.ClearRequests();
  EXPECT_TRUE(gw_.Requests().empty());
}

// Does over HTTP what the other tests do with in-process calls, for tests that run in another
// process. The admin routes ask for their own token, and a missing or wrong one gives 401.
TEST_F(FakeGatewayTest, AdminRoutesForOtherProcesses) {
  auto c = Client();
  httplib::Headers admin{{"X-Fake-Admin", gw_.admin_token()}};
  EXPECT_EQ(c.Get("/__fake/state")->status, 401);
  EXPECT_EQ(c.Get("/__fake/state", httplib::Headers{{"X-Fake-Admin", "guess"}})->status, 401);

  auto ws = c.Post("/__fake/workspaces", admin, R"({"id":"ws-9","token":"tok-9"})", "application/json");
  ASSERT_EQ(ws->status, 201);
  auto task = c.Post("/__fake/workspaces/ws-9/tasks", admin, R"({"text":"hi","employee_id":"e1"})",
                     "application/json");
  ASSERT_EQ(task->status, 201);
  std::string id = BodyOf(task)["id"];
  auto script = c.Post("/__fake/scripts", admin,
                       R"({"method":"POST","path":"/api/workspaces/ws-9/commands/{id}/claim",
                           "answers":[{"status":409,"body":{"error":"syncv1: 别的设备先抢到了"}}]})",
                       "application/json");
  ASSERT_EQ(script->status, 200) << script->body;
  // An unknown action is refused when the script is added, not later when a request would have met
  // it.
  EXPECT_EQ(c.Post("/__fake/scripts", admin, R"({"method":"GET","path":"/x","answers":[{"action":"explode"}]})",
                   "application/json")
                ->status,
            400);

  httplib::Headers auth{{"Authorization", "Bearer tok-9"}, {"X-Device-Id", "d9"}};
  // The scripted 409 answers the first claim and is then used up. The task itself was not touched,
  // so the second claim wins normally.
  auto claim = c.Post("/api/workspaces/ws-9/commands/" + id + "/claim", auth, "", "application/json");
  EXPECT_EQ(claim->status, 409);
  EXPECT_EQ(BodyOf(claim)["error"], "syncv1: 别的设备先抢到了");
  EXPECT_EQ(c.Post("/api/workspaces/ws-9/commands/" + id + "/claim", auth, "", "application/json")->status, 200);

  Json seen = BodyOf(c.Get("/__fake/workspaces/ws-9/tasks/" + id, admin));
  EXPECT_EQ(seen["status"], "claimed");
  EXPECT_EQ(seen["employee_id"], "e1");
  Json requests = BodyOf(c.Get("/__fake/requests", admin))["requests"];
  // Just the two claims: the admin calls made before and after them are not listed.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["status"], 409);
  EXPECT_EQ(requests[1]["headers"]["X-Device-Id"], "d9");
  EXPECT_EQ(BodyOf(c.Get("/__fake/state", admin))["workspaces"]["ws-9"]["token"], "tok-9");
}

// Creates a workspace over HTTP, uses its token to prove the caller when creating another, and
// starts pairing with it.
TEST_F(FakeGatewayTest, WorkspaceCreationPairingAndTokenCheck) {
  auto c = Client();
  // Needs no token, since there is no workspace yet to have one; the device header is enough, and
  // leaving it out gives 400 further down.
  auto created = c.Post("/api/workspaces", httplib::Headers{{"X-Device-Id", "cli-box"}},
                        R"({"local_paths":{"cli-box":"/home/u/shop"},"name":"shop"})", "application/json");
  ASSERT_EQ(created->status, 201);
  Json ws = BodyOf(created);
  std::string id = ws["id"], token = ws["access_token"];
  ASSERT_FALSE(id.empty());
  ASSERT_GE(token.size(), 32u);

  // The token check sends only Authorization: 2xx for the own token, 401 for another.
  auto check = [&](const std::string& t) {
    return c.Get("/api/workspaces/" + id, httplib::Headers{{"Authorization", "Bearer " + t}})->status;
  };
  EXPECT_EQ(check(token), 200);
  EXPECT_EQ(check(kToken), 401);
  EXPECT_EQ(BodyOf(c.Get("/api/workspaces/" + id, httplib::Headers{{"Authorization", "Bearer " + token}}))["name"],
            "shop");

  // A second workspace proven by the first one's token; a wrong proof is refused.
  httplib::Headers proof{{"X-Device-Id", "cli-box"}, {"X-Principal-Workspace", id}, {"Authorization", "Bearer bad"}};
  // Once a principal workspace is named, its token must be right. A wrong proof is refused, not
  // treated as a request without proof.
  EXPECT_EQ(c.Post("/api/workspaces", proof, R"({"name":"b"})", "application/json")->status, 401);
  proof = {{"X-Device-Id", "cli-box"}, {"X-Principal-Workspace", id}, {"Authorization", "Bearer " + token}};
  EXPECT_EQ(c.Post("/api/workspaces", proof, R"({"name":"b"})", "application/json")->status, 201);
  EXPECT_EQ(c.Post("/api/workspaces", httplib::Headers{}, R"({"name":"c"})", "application/json")->status, 400);

  // The inner pairs form one object and the braces around them make a list with that single
  // object, which is the shape the pairing route takes.
  Json pair{{"device_id", "cli-box"}, {"workspaces", {{{"workspace_uuid", id}, {"access_token", token}}}}};
  auto started = c.Post("/api/pair/start", httplib::Headers{{"X-Device-Id", "cli-box"}}, pair.dump(), "application/json");
  ASSERT_EQ(started->status, 200);
  Json session = BodyOf(started);
  EXPECT_FALSE(session.value("pair_token", "").empty());
  EXPECT_EQ(session["workspaces"][0]["name"], "shop");
  // The pairing has only been started and nobody has taken it up yet.
  EXPECT_EQ(session["workspaces"][0]["claimed"], false);
  // A single wrong workspace token is enough to refuse the pairing.
  pair["workspaces"][0]["access_token"] = "stolen?";
  EXPECT_EQ(c.Post("/api/pair/start", httplib::Headers{}, pair.dump(), "application/json")->status, 401);

  for (const char* path : {"/api/healthz", "/healthz"}) EXPECT_EQ(c.Get(path)->status, 200) << path;
}

// Goes through the smaller workspace routes, writing with one request and reading back with
// another. The parts about one task build on each other: the checkpoint is made from the changes
// and progress posted before it.
TEST_F(FakeGatewayTest, WorkspaceEndpoints) {
  EXPECT_EQ(Post("/resume", Json::object())->status, 200);
  EXPECT_EQ(Post("/agents", Json{{"id", "a1"}, {"state", "idle"}, {"runtime_inventory", Json::object()}})->status,
            200);
  EXPECT_EQ(BodyOf(Get("/agents"))["agents"][0]["state"], "idle");

  EXPECT_EQ(Get("/files/manifest")->status, 404);
  auto put = Post("/files/manifest", Json{{"baseline_kind", "none"}, {"files", {{{"path", "a.txt"}}}}});
  EXPECT_EQ(BodyOf(put)["shards"], 1);
  // Stored per device, so this does not replace the manifest of dev-a. It is what the request
  // without a device finds next, since that request comes from dev-a and is given another device's
  // manifest.
  Post("/files/manifest", Json{{"baseline_kind", "none"}, {"files", Json::array()}}, Auth("dev-b"));
  // Without a device: another device's manifest; with one: exactly that one's.
  EXPECT_EQ(BodyOf(Get("/files/manifest"))["source_device"], "dev-b");
  Json mine = BodyOf(Get("/files/manifest?device=dev-a"));
  EXPECT_EQ(mine["source_device"], "dev-a");
  EXPECT_EQ(mine["manifest"]["files"][0]["path"], "a.txt");
  EXPECT_EQ(Get("/files/manifest?device=dev-z")->status, 404);

  EXPECT_EQ(BodyOf(Post("/conflicts", Json{{"source_device", "dev-b"}, {"conflicts", {{{"path", "a"}}, {{"path", "b"}}}}}))["raised"],
            2);
  EXPECT_EQ(Post("/env/report", Json{{"device_id", "dev-a"}, {"platform", "linux"}, {"items", Json::array()}})->status,
            200);
  gw_.SetEnvInstructions(kWs, Json::array({{{"tool", "node"}}}));
  EXPECT_EQ(BodyOf(Post("/env/instructions", Json{{"device_id", "dev-a"}}))["instructions"][0]["tool"], "node");

  // Task-side records: changes, activity, child tasks, checkpoint, cancel.
  std::string id = *gw_.SeedTask(kWs, Json{{"text", "t"}});
  // A task without changes answers with has_changes false, unlike the manifest route, which
  // answers 404 when it has nothing.
  Json none = BodyOf(Get("/commands/" + id + "/changes"));
  EXPECT_EQ(none["has_changes"], false);
  EXPECT_EQ(Post("/commands/" + id + "/changes", Json{{"changes", {{"files", {{{"path", "a.md"}}}}}}})->status, 200);
  EXPECT_EQ(BodyOf(Get("/commands/" + id + "/changes"))["changes"]["files"][0]["path"], "a.md");

  Post("/commands/" + id + "/activity", Json{{"attempt", 1}, {"events", {{{"kind", "write"}}}}, {"seq", 1}});
  Post("/commands/" + id + "/activity", Json{{"attempt", 2}, {"events", {{{"kind", "exec"}}}}, {"seq", 2}});
  Json act = BodyOf(Get("/commands/" + id + "/activity?attempt=1&limit=2000"));
  // The filter leaves out attempt 2, and the answer is the plain list of events without the seq
  // and attempt they were posted with.
  EXPECT_EQ(act["activity"], Json::array({{{"kind", "write"}}}));

  auto child = Post("/commands", Json{{"text", "子任务"}, {"parent_task", id}, {"perm_ceiling", {"read"}}});
  ASSERT_EQ(child->status, 201);
  Json child_task = BodyOf(child);
  EXPECT_EQ(child_task["parent_task"], id);
  EXPECT_EQ(child_task["perm_ceiling"], Json::array({"read"}));
  EXPECT_EQ(child_task["status"], "pending");
  // A child task cannot be added under a parent that does not exist.
  EXPECT_EQ(Post("/commands", Json{{"text", "x"}, {"parent_task", "nope"}})->status, 404);

  Post("/commands/" + id + "/progress", Json{{"seq", 1}, {"lines", {{{"action", "改了 a.md"}}}}});
  // No checkpoint was set, so one is derived: the steps come from the progress lines and the files
  // from the paths in the change set, which gives "a.md".
  Json cp = BodyOf(Get("/commands/" + id + "/checkpoint"));
  EXPECT_EQ(cp["task_id"], id);
  EXPECT_EQ(cp["steps"][0]["action"], "改了 a.md");
  EXPECT_EQ(cp["files"], Json::array({"a.md"}));

  // The task was not claimed at any point; a pending task can be cancelled directly.
  EXPECT_EQ(Post("/commands/" + id + "/cancel", nullptr)->status, 200);
  EXPECT_EQ(gw_.TaskJson(kWs, id)->at("status"), "cancelled");
  EXPECT_EQ(Post("/commands/" + id + "/cancel", nullptr)->status, 409);  // it has ended
}

// Takes the state through a restart in three steps: saved by one gateway and loaded by another,
// then loaded from the older form with blobs inside, and last refused when the file is damaged.
TEST(FakeGatewayState, SurvivesARestartThroughTheStateFile) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("fakegw-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "state.json").string();
  std::string id;
  const std::string hello_key = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  // Tells whether the file was replaced: a new file renamed over the old one has another inode
  // number. Gives 0 when the file cannot be examined.
  auto inode = [&file] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  {
    FakeGateway gw;
    // Set before the workspace and the task are added, so that those changes are written to the
    // file.
    ASSERT_FALSE(gw.SetStateFile(file));
    ASSERT_FALSE(gw.Start());
    gw.AddWorkspace("ws", "tok");
    id = *gw.SeedTask("ws", Json{{"text", "留着"}});
    // Taken after the seeding, so the blob upload is the one step between the two readings.
    const auto before = inode();
    httplib::Client c("127.0.0.1", gw.port());
    auto put = c.Post("/api/workspaces/ws/blobs/" + hello_key,
                      httplib::Headers{{"Authorization", "Bearer tok"}, {"X-Device-Id", "d"}}, "hello\n",
                      "application/octet-stream");
    ASSERT_EQ(put->status, 200);
    // A blob is a file of its own: the state file is not written again for it.
    EXPECT_EQ(inode(), before);
  }
  // Owner read and write and nothing else, since the state includes the workspace tokens.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream saved(file);
  const std::string doc((std::istreambuf_iterator<char>(saved)), {});
  // This is the base64 form of "hello\n", the way the older state files carried blobs.
  EXPECT_EQ(doc.find("aGVsbG8K"), std::string::npos) << "blob bytes in the state file";
  // Loads the file without keeping it, so the blob read back below must come from the folder
  // beside the file.
  FakeGateway again;
  ASSERT_FALSE(again.LoadStateFile(file));
  ASSERT_FALSE(again.Start());
  EXPECT_EQ(again.TaskJson("ws", id)->at("text"), "留着");
  httplib::Client c("127.0.0.1", again.port());
  auto got = c.Get("/api/workspaces/ws/blobs/" + hello_key,
                   httplib::Headers{{"Authorization", "Bearer tok"}, {"X-Device-Id", "d"}});
  EXPECT_EQ(got->body, "hello\n");

  // A state file of the older form, blobs inside, still loads; its blobs
  // move beside it once it is kept.
  const std::string old_form = (dir / "old.json").string();
  std::ofstream(old_form) << R"({"workspaces":{"ws":{"token":"tok"}},"blobs":{"ws":{")" << hello_key
                          << R"(":"aGVsbG8K"}}})";
  FakeGateway migrated;
  // Loading comes before keeping: the blobs first have to be in memory so that SetStateFile can
  // move them out of the document.
  ASSERT_FALSE(migrated.LoadStateFile(old_form));
  ASSERT_FALSE(migrated.SetStateFile(old_form));
  ASSERT_FALSE(migrated.Start());
  httplib::Client m("127.0.0.1", migrated.port());
  EXPECT_EQ(m.Get("/api/workspaces/ws/blobs/" + hello_key,
                  httplib::Headers{{"Authorization", "Bearer tok"}, {"X-Device-Id", "d"}})->body,
            "hello\n");
  // Stopped first so that no request can change the file while it is read back.
  migrated.Stop();
  std::ifstream rewritten(old_form);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(rewritten)), {}).find("aGVsbG8K"), std::string::npos);

  // A damaged file is refused and left alone.
  FILE* f = std::fopen(file.c_str(), "w");
  // This is well-formed JSON, so the refusal comes from checking what it holds and not from the
  // parser.
  std::fputs("{\"workspaces\": {\"w\": {}}}", f);
  std::fclose(f);
  FakeGateway broken;
  EXPECT_TRUE(broken.LoadStateFile(file));
  std::filesystem::remove_all(dir);
}

// Asks the system for an unused port by listening for a moment; the listener ends with the
// function so that the program can bind the port. Returns 0 on failure, which the caller has to
// check.
int FreePort() {
  auto l = platform::TcpListener::ListenLoopback();
  return l.ok() ? l->port() : 0;
}

// Starts the program with `args`, its standard output piped to us.
std::unique_ptr<platform::DirectProcess> StartProgram(const std::vector<std::string>& args, bool pipe_out) {
  platform::ProcessSpec spec;
  spec.program = FAKE_GATEWAY_BIN;
  spec.args = args;
  spec.out = pipe_out ? platform::Stdio::Pipe() : platform::Stdio::Null();
  auto started = platform::StartDirect(spec);
  // Null when the program could not be started, so callers check the pointer before using it.
  return started.ok() ? std::move(*started) : nullptr;
}

// Runs the gateway as a program of its own: the flags set up the workspace and the admin token,
// one line on standard output announces the address, and a terminate signal ends it in an orderly
// way.
TEST(FakeGatewayProgram, RunsAloneAndAnswersHealth) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  auto gw = StartProgram({"--port", std::to_string(port), "--admin-token", "adm", "--workspace", "ws:tok"}, true);
  ASSERT_NE(gw, nullptr);
  auto out = gw->TakeStdout();
  // Reading this line also serves as the wait for startup, so the requests that follow need no
  // retries.
  EXPECT_EQ(platform::ReadLine(*out).value_or(""), "fake-gateway listening on http://127.0.0.1:" + std::to_string(port));

  httplib::Client c("127.0.0.1", port);
  auto health = c.Get("/api/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto ws = c.Get("/api/workspaces/ws", httplib::Headers{{"Authorization", "Bearer tok"}});
  EXPECT_EQ(ws->status, 200);
  EXPECT_EQ(c.Get("/__fake/state", httplib::Headers{{"X-Fake-Admin", "adm"}})->status, 200);

  ASSERT_TRUE(platform::SignalProcess(gw->pid(), platform::ProcessSignal::kTerminate).ok());
  auto status = gw->Wait();
  ASSERT_TRUE(status.ok());
  // The program handles the signal and exits by itself; ending by the signal would give a
  // different status text.
  EXPECT_EQ(status->ToString(), "exit status 0");

  // A bad flag is a usage error.
  auto bad = StartProgram({"--bogus"}, false);
  ASSERT_NE(bad, nullptr);
  // Exit code 2 tells a usage error from a normal end.
  EXPECT_EQ(bad->Wait().value().code, 2);
}

}  // namespace
}  // namespace fakes
