/*
 * Runs the account calls over real HTTP against a small server on loopback and checks both the
 * requests it receives and the JSON that comes back. AccountFixture ties a temporary identity
 * store to a FakeAccountGateway; a test registers handlers, writes the config with the gateway's
 * address and then builds an Account. Handlers run on server threads, so the recorded requests and
 * changing answers they share with a test are guarded by a mutex. Several tests search the answers
 * for the token, which must not come back.
 */
#include "desktop/account.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "desktop/test_util.h"

namespace desktop {
namespace {

using testing::TempDir;
using testing::WriteText;

constexpr char kToken[] = "tok-SECRET-123";

// A gateway on loopback that records every request it sees.
class FakeAccountGateway {
 public:
  struct Seen {
    std::string method, path, query, body, auth, device;
  };
  // Binding before the thread starts makes the port known at once. The wait for is_running keeps a
  // test from going on, or the destructor from calling stop, before the server listens.
  FakeAccountGateway() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeAccountGateway() {
    // stop makes listen_after_bind return; without it, join would wait forever.
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string api() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string query;
    // Parameters are joined as name=value; so a lone workspace reads "ws=ws-1;".
    for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
    const std::string path = req.target.substr(0, req.target.find('?'));  // as sent, not decoded
    seen_.push_back({req.method, path, query, req.body, req.get_header_value("Authorization"),
                     req.has_header("X-Device-Id") ? req.get_header_value("X-Device-Id") : "<none>"});
  }
  // Returns a copy made under the lock, so a test can read it while the server still runs.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Three roles, with the one of order 2 first so that sorting has work to do. The role a1 has 70
// instances: i0 to i4 name ws-1, i5 to i9 have an empty list, and i10 to i69 name only another
// workspace. The role a2 adds "x" with no list at all, which makes 71 employees.
base::Json Registry() {
  std::string instances;
  for (int i = 0; i < 70; ++i) {
    if (i) instances += ",";
    const std::string ws = i < 5 ? R"(["other","ws-1"])" : i < 10 ? "[]" : R"(["other"])";
    instances += R"({"id":"i)" + std::to_string(i) + R"(","name":"n","assigned_workspaces":)" + ws + "}";
  }
  return base::Json::parse(R"({"principal_id":"p1","registry":[
      {"definition":{"employee_template_id":"b","ui":{"order":2}},"instances":[],"hireable":true},
      {"definition":{"employee_template_id":"a1","ui":{"order":1},"name":"A"},"instances":[)" + instances + R"(]},
      {"definition":{"employee_template_id":"a2","ui":{"order":1}},"instances":[{"id":"x"}],"hireable":false,
       "not_hireable_why":"limit"}]})");
}

struct AccountFixture {
  TempDir d;
  FakeAccountGateway gw;
  // Uses d in its initializer, so d must stay declared before it.
  StoreRoots roots{d / "state", d / "state-protected"};
  // extra is pasted into the object right after the token, so it must begin with a comma, as in
  // ,"device":"dev-1".
  void Config(const std::string& api, const std::string& extra = "") {
    WriteText(d / "state-protected/config.json",
              R"({"api":")" + api + R"(","workspace":"ws-1","token":")" + kToken + R"(")" + extra + "}");
  }
};

TEST(Account, EndpointNeedsAddressWorkspaceAndToken) {
  TempDir d;
  StoreRoots roots{d / "state", d / "state-protected"};
  AccountEndpoint ep;
  EXPECT_EQ(ReadAccountEndpoint({"", ""}, &ep).args, std::vector<std::string>{"home"});
  EXPECT_EQ(ReadAccountEndpoint(roots, &ep).args, std::vector<std::string>{"config.json"});
  WriteText(d / "state-protected/config.json", "{");
  EXPECT_EQ(ReadAccountEndpoint(roots, &ep).code, "not_json");
  // Each config lacks one value; the token of two spaces shows that a blank counts as missing.
  for (auto [json, missing] : std::vector<std::pair<std::string, std::string>>{
           {R"({"workspace":"w","token":"t"})", "api"},
           {R"({"api":"http://g","token":"t"})", "workspace"},
           {R"({"api":"http://g","workspace":"w","token":"  "})", "token"}}) {
    WriteText(d / "state-protected/config.json", json);
    Failure f = ReadAccountEndpoint(roots, &ep);
    EXPECT_EQ(f.code, "account_not_configured");
    EXPECT_EQ(f.args, std::vector<std::string>{missing});
  }
  WriteText(d / "state-protected/config.json", R"({"api":" http://g// ","workspace":"w","token":"t"})");
  ASSERT_FALSE(ReadAccountEndpoint(roots, &ep));
  EXPECT_EQ(ep.api, "http://g");
}

TEST(Account, RegistryViewGroupsAndCutsTheHiredCards) {
  AccountFixture f;
  f.gw.server().Get("/api/account/employee-registry", [&](const httplib::Request& req, httplib::Response& res) {
    f.gw.Record(req);
    res.set_content(base::WriteJson(Registry()), "application/json");
  });
  // The extra slashes check that the request path is still joined with a single one.
  f.Config(f.gw.api() + "//");
  Account account(f.roots);
  base::Json v = account.View();
  ASSERT_FALSE(v.contains("error_code")) << v.dump();
  EXPECT_EQ(v["principal_id"], "p1");
  EXPECT_EQ(v["api"], f.gw.api());
  std::vector<std::string> order;
  for (const auto& r : v["roles"]) order.push_back(r["template_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b"}));  // equal orders keep the gateway's order
  EXPECT_EQ(v["roles"][1]["not_hireable_why"], "limit");
  EXPECT_EQ(v["mine_total"], 71);
  // Shown are 5 cards of this workspace, 6 unrestricted and 49 of the 60 assigned elsewhere.
  EXPECT_EQ(v["mine_shown"], 60);
  EXPECT_EQ(v["assigned_here"], 5);
  EXPECT_EQ(v["unrestricted"], 6);  // "x" lists no workspace
  EXPECT_EQ(v["mine"][0]["assigned_here"], true);
  // Indexes 0 to 4 hold the cards of this workspace, so index 5 is the first unrestricted one.
  EXPECT_EQ(v["mine"][5]["unrestricted"], true);
  EXPECT_EQ(v["mine"][5]["assigned_workspaces"], base::Json::array());
  auto seen = f.gw.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/account/employee-registry");  // no doubled slash
  EXPECT_EQ(seen[0].query, "ws=ws-1;");
  EXPECT_EQ(seen[0].auth, std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].device, "<none>");
  EXPECT_EQ(v.dump().find(kToken), std::string::npos);
}

TEST(Account, ActionsDetailAndGatewayFailures) {
  AccountFixture f;
  // Answers with the Authorization header it received, so the token comes back inside a JSON
  // string. A body with the name "deny" gets a 403 before Record, so it does not show among the
  // seen requests.
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find(R"("name":"deny")") != std::string::npos) {
      res.status = 403;
      return;
    }
    f.gw.Record(req);
    res.set_content(R"({"id":"e/1","note":"you sent )" + req.get_header_value("Authorization") + R"("})",
                    "application/json");
  };
  f.gw.server().Post(R"(/api/account/employees.*)", echo);
  f.gw.server().Get(R"(/api/account/employees/.*)", echo);
  f.Config(f.gw.api(), R"(,"device":"dev-1")");
  Account account(f.roots);

  base::Json hired = account.Action(R"({"action":"hire","template_id":"finance","name":"小财"})");
  EXPECT_EQ(hired["ok"], true);
  // A gateway that echoes the credential back does not bring it to the page.
  EXPECT_EQ(hired["employee"]["note"], "you sent Bearer ***");
  // The spaces around the id are trimmed and its slash escaped, so the path seen below holds
  // e%2F1.
  EXPECT_EQ(account.Action(R"({"action":"dismiss","id":" e/1 "})")["ok"], true);
  EXPECT_EQ(account.Action(R"({"action":"assign","id":"e1"})")["ok"], true);
  base::Json detail = account.Detail(" a/b ");
  EXPECT_EQ(detail["workspace"], "ws-1");
  auto seen = f.gw.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, R"({"template_id":"finance","name":"小财"})");
  EXPECT_EQ(seen[1].path, "/api/account/employees/e%2F1/dismiss");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[2].body, R"({"workspace_uuid":"ws-1"})");
  EXPECT_EQ(seen[3].path, "/api/account/employees/a%2Fb");
  EXPECT_EQ(seen[3].device, "dev-1");

  struct Refused {
    const char* body;
    base::Json want;
  } refused[] = {
      {"not json", base::Json::parse(R"({"error_code":"bad_request_body"})")},
      {R"({"action":"hire","name":"x"})", base::Json::parse(R"({"error_code":"missing_hire_args"})")},
      {R"({"action":"assign","id":" "})", base::Json::parse(R"({"error_code":"missing_employee_id"})")},
      {R"({"action":" Fire "})", base::Json::parse(R"({"error_code":"unknown_action","error_args":[" Fire "]})")},
  };
  // Whole documents are compared, so a member too many fails as well as a wrong code.
  for (const auto& r : refused) EXPECT_EQ(account.Action(r.body), r.want) << r.body;
  EXPECT_EQ(f.gw.seen().size(), 4u);  // nothing sent for them

  // The error text is empty, so Call falls back to the body as the third argument, and that body
  // holds the token.
  f.gw.server().Get("/api/account/employee-registry", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"","code":"db_down","token":")" + std::string(kToken) + R"("})", "application/json");
  });
  base::Json err = account.View();
  EXPECT_EQ(err["error_code"], "account_http");
  ASSERT_EQ(err["error_args"].size(), 3u);
  EXPECT_EQ(err["error_args"][0], "500");
  EXPECT_EQ(err["error_args"][1], "db_down");
  EXPECT_EQ(err["error_args"][2].get<std::string>().find(kToken), std::string::npos);
  EXPECT_EQ(err["roles"], base::Json::array());

  // A 403 reports the path alone, and the error member joins code and argument into one text.
  EXPECT_EQ(account.Action(R"({"action":"hire","template_id":"t","name":"deny"})"),
            base::Json::parse(R"({"error_code":"account_unauthorized","error_args":["/api/account/employees"],
                                  "error":"account_unauthorized: /api/account/employees"})"));
}

// Whatever the gateway answers, no piece of the token reaches the page: not
// in a parser's quote of a broken answer, not cut in half at the end of an
// error body, not as the name of a member.
TEST(Account, NoPieceOfTheTokenReachesThePage) {
  AccountFixture f;
  // The answer the handler gives next. The test thread changes it between calls while server
  // threads read it, hence the mutex.
  struct Answer {
    int status;
    std::string body;
  } current;
  std::mutex mu;
  f.gw.server().Get(R"(/api/account/.*)", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    res.status = current.status;
    res.set_content(current.body, "application/json");
  });
  f.Config(f.gw.api());
  Account account(f.roots);
  const std::string token = kToken;
  // The raw control character \x01 is not allowed inside a JSON string, so the first body fails to
  // parse only after the token has been read. The last body is valid and uses the token as member
  // names at two depths and as an array element.
  const Answer answers[] = {
      {200, "{\"note\": \"you sent " + token + "\x01\"}"},             // the parser quotes the string read
      {200, "{\"note\": " + token + "}"},                              // ... or the literal it choked on
      {200, "[\"" + token.substr(0, 9)},                                // a body that ends inside it
      {500, std::string(296, 'x') + token},                            // a cut at 300 bytes would halve it
      {500, std::string(296, 'x') + token + std::string(50, 'y')},
      {500, R"({"error":"bad )" + token + R"(","code":")" + token + R"("})"},
      {200, R"({")" + token + R"(":{")" + token + R"(":[")" + token + R"("]}})"},
  };
  for (const auto& a : answers) {
    {
      // The lock must be released before the calls below: the handler takes the same mutex and
      // would otherwise block until the call times out.
      std::lock_guard<std::mutex> lock(mu);
      current = a;
    }
    // Both calls are needed: View picks out a few members of a good answer, while Detail passes on
    // the whole object, names included.
    for (const base::Json& answer : {account.View(), account.Detail("e1")}) {
      const std::string page = answer.dump();
      // Searching for the first seven characters, "tok-SEC", also catches an answer that keeps
      // only the head of the token.
      EXPECT_EQ(page.find(token.substr(0, 7)), std::string::npos) << a.body << "\n" << page;
    }
  }
}

TEST(Account, ARedirectToAnotherHostNeverCarriesTheToken) {
  AccountFixture f;
  FakeAccountGateway other;
  other.server().Get("/api/account/employee-registry", [&](const httplib::Request& req, httplib::Response& res) {
    other.Record(req);
    res.set_content(R"({"registry":[]})", "application/json");
  });
  f.gw.server().Get("/api/account/employee-registry", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(other.port()) + "/api/account/employee-registry");
  });
  f.Config(f.gw.api());
  Account account(f.roots);
  EXPECT_FALSE(account.View().contains("error_code"));
  auto seen = other.seen();
  ASSERT_EQ(seen.size(), 1u);  // the redirect was followed
  // get_header_value gives an empty string for an absent header, so this holds when no
  // Authorization was sent. The count above matters: had no request arrived, there would be
  // nothing to check.
  EXPECT_EQ(seen[0].auth, "") << "the token went to another host";
}

TEST(Account, AGatewayThatCannotBeReached) {
  AccountFixture f;
  f.Config("http://127.0.0.1:1");
  // The shorter limit keeps the test from waiting the default 30 seconds if the connection hangs
  // instead of being refused.
  Account account(f.roots, std::chrono::seconds(5));
  base::Json v = account.View();
  EXPECT_EQ(v["error_code"], "account_unreachable");
  EXPECT_EQ(v["error_args"][0], "http://127.0.0.1:1");
}

}  // namespace
}  // namespace desktop
