// The console served in-process over real HTTP, with a stand-in vantrel
// that records every run.
#include "desktop/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "desktop/test_util.h"
#include "platform/liveness.h"
#include "platform/process.h"

namespace desktop {
namespace {

using testing::OptionsFor;
using testing::ReadText;
using testing::Served;
using testing::TempDir;
using testing::WriteFakeVantrel;
using testing::WriteText;

// A failed request or a body that is not JSON marks the test failed but does not end it. The
// caller then gets a null value, on which a lookup by key yields null, so its own comparison fails
// too instead of crashing.
base::Json JsonOf(const httplib::Result& r) {
  EXPECT_TRUE(r);
  if (!r) return {};
  auto parsed = base::ParseJson(r->body);
  EXPECT_TRUE(parsed.ok()) << r->body;
  return parsed.ok() ? *parsed : base::Json();
}

// What zbarimg reads from a PNG.
std::string DecodeQr(const TempDir& d, const std::string& png) {
  WriteText(d / "code.png", png);
  platform::ProcessSpec spec;
  spec.program = "zbarimg";
  // `--raw` makes zbarimg print the decoded text without the name of the code type in front, so
  // the result can be compared with a link directly.
  spec.args = {"-q", "--raw", d / "code.png"};
  auto out = platform::RunAndCapture(spec);
  // A zbarimg that cannot be run comes back as text, so the caller's EXPECT_EQ prints the reason
  // next to the link it wanted. These tests therefore need zbarimg on the machine.
  if (!out.ok()) return "zbarimg: " + out.error().message();
  std::string text = out->out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Each case breaks one rule of host, origin or method and expects its status: 403 for a wrong host
// or origin, 405 for a wrong method. The log of runs is checked after the whole table, so a single
// process started by any case fails the test.
TEST(Console, TheGuardRefusesBeforeAnyRouteRunsOrProcessStarts) {
  TempDir d;
  WriteFakeVantrel(d.path(), "echo '{}'");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  // The port is the one the system gave this server, so the right host is known only after it has
  // started.
  const std::string own = "127.0.0.1:" + std::to_string(s.port());
  struct Case {
    const char* name;
    std::string method, path, host, origin;
    int status;
  } cases[] = {
      {"rebinding name", "GET", "/api/summary", "attacker.example:" + std::to_string(s.port()), "", 403},
      {"another port", "GET", "/api/perms", "127.0.0.1:1", "", 403},
      {"foreign origin on a change", "POST", "/api/use", own, "https://attacker.example", 403},
      {"null origin", "POST", "/api/agent/run/start", own, "null", 403},
      {"origin of another port", "POST", "/api/pair", own, "http://127.0.0.1:9", 403},
      {"foreign origin regenerating the link", "POST", "/api/qr", own, "https://attacker.example", 403},
      {"foreign origin starting a session", "POST", "/api/pair/session", own, "https://attacker.example", 403},
      {"GET on a change", "GET", "/api/use", own, "", 405},
      {"GET on executor start", "GET", "/api/agent/run/start", own, "", 405},
      {"GET on daemon install", "GET", "/api/agent/start", own, "", 405},
      {"PUT on bootstrap", "PUT", "/api/env-bootstrap", own, "", 405},
  };
  for (const auto& c : cases) {
    httplib::Client cl("127.0.0.1", s.port());
    // Each case sends the console's own cookie, so a refusal comes from the host, the origin or
    // the method and not from a missing key.
    httplib::Headers h = {{"Host", c.host}, {"Cookie", s.Cookie()}};
    // An empty origin means that no Origin header is sent at all, which is different from the
    // literal "null" of one case.
    if (!c.origin.empty()) h.emplace("Origin", c.origin);
    // A request built by hand lets one loop send GET, POST and PUT with a Host that differs from
    // the address connected to.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = h;
    // The body is a valid one for /api/use, so a change that slipped past the guard would run the
    // command and show up in `calls`.
    req.body = R"({"workspace":"ws"})";
    auto r = cl.send(req);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  EXPECT_EQ(ReadText(d / "calls"), "");
  // The console's own page passes.
  auto ok = s.Client().Post("/api/use", {{"Origin", s.Origin()}}, R"({"workspace":"ws-1"})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // This also proves that the log works, without which the empty text above would show nothing.
  EXPECT_NE(ReadText(d / "calls").find("use ws-1"), std::string::npos);
}

TEST(Console, PageRootVersionAndUnclaimedPaths) {
  TempDir d;
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  // Asked the way a browser asks: the page comes as it is, not compressed
  // on every load.
  auto root = s.Client().Get("/", {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // httplib returns an empty text for a header that is not there, so this asserts that the answer
  // carries no Content-Encoding, although the request offers four.
  EXPECT_EQ(root->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(root->body, EmbeddedAssets().page);
  // The page is served at "/" only: its usual file name is no alias, and an unknown path under
  // /api/ gets the same plain 404 instead of a JSON error.
  for (const char* path : {"/index.html", "/api/nothing"}) {
    auto r = s.Client().Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  base::Json v = JsonOf(s.Client().Get("/api/version"));
  EXPECT_EQ(v["product"], "marrowbay-desktop");
  // The same commit is what the release check in the RunControl tests expects of vantrel.
  EXPECT_EQ(v["commit"], "5eedc0de0001");
  EXPECT_EQ(v["official"], true);
}

TEST(Console, AStuckCommandEndsAtItsTimeLimitWhileOtherRoutesAnswer) {
  TempDir d;
  // `exec` puts sleep in the place of the shell, so the process that the time limit ends is the
  // sleeping one itself and no child of a shell is left behind.
  WriteFakeVantrel(d.path(), "case \"$1\" in perms) exec sleep 1000;; esac\necho '{}'");
  ConsoleOptions o = OptionsFor(d.path());
  // Two seconds keep the test short yet leave time for the four other requests; the number comes
  // back as the "2" in `err_args`.
  o.bridge.quick_limit = std::chrono::seconds(2);
  Served s(std::move(o));
  ASSERT_TRUE(s.ok());
  const auto began = std::chrono::steady_clock::now();
  // The request blocks until the limit, so it needs a thread of its own while this one asks the
  // other routes.
  auto stuck = std::async(std::launch::async, [&] { return JsonOf(s.Client().Get("/api/perms")); });
  // Waits until the command has really begun. Without this the other routes could be answered
  // before anything was stuck, and the test would prove nothing.
  while (ReadText(d / "calls").find("perms") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // /api/summary asks vantrel as well, so this also shows that one stuck command does not hold up
  // another run.
  for (const char* path : {"/api/version", "/api/i18n", "/api/links", "/api/summary"}) {
    auto r = s.Client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  // A wait of zero only asks for the state: the stuck request must still be open, so the four
  // answers came before its limit ran out.
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  base::Json j = stuck.get();
  EXPECT_EQ(j["err_code"], "cli_timeout");
  EXPECT_EQ(j["err_args"], base::Json::parse(R"(["perms","2"])"));
  // `began` was taken before the request was sent, so at least the full limit must have passed; an
  // earlier answer would mean that the command was not given its time.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

// Reading the pairing code runs nothing, asks no gateway and writes
// nothing: the link is the stored address's, with a warning when a phone
// cannot use it, whatever the request names.
TEST(Console, ReadsNeverMoveThePairingLinkToAnotherGateway) {
  TempDir d;
  WriteFakeVantrel(d.path(), "echo '{}'");
  // The stored address ends in a slash and there is a `path`, to show what becomes of both: `api`
  // is reported without the slash, and "/p" is reported by itself but is not part of the link.
  const std::string config =
      R"({"api":"http://127.0.0.1:18091/","workspace":"w-1","token":"tok","device":"cli-x","path":"/p"})";
  WriteText(d / "state-protected/config.json", config);
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  // Built from the stored record: the address, then `device` and `ws` in the query, then the token
  // after "#". A browser keeps that last part to itself and does not send it to the server.
  const std::string link = "http://127.0.0.1:18091/?device=cli-x&ws=w-1#t=tok";
  // The query names another gateway. The decoded code below must still hold the stored address.
  auto png = s.Client().Get("/qr.png?api=http://attacker.example");
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200) << png->body;
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(png->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(DecodeQr(d, png->body), link);
  base::Json qr = JsonOf(s.Client().Get("/api/qr?api=http://attacker.example"));
  EXPECT_EQ(qr["link"], link);
  EXPECT_EQ(qr["api"], "http://127.0.0.1:18091");
  EXPECT_EQ(qr["path"], "/p");
  // The stored address is a loopback one, and the warning says that localhost on a phone means the
  // phone itself.
  EXPECT_NE(qr["warning"].get<std::string>().find("手机上 localhost 指的是手机自己"), std::string::npos);
  EXPECT_EQ(ReadText(d / "calls"), "");
  // The text is compared whole, so even rewriting the same values in another layout would fail.
  EXPECT_EQ(ReadText(d / "state-protected/config.json"), config);

  // Regenerating for another address is an explicit POST from the page.
  auto post = s.Client().Post("/api/qr", {{"Origin", s.Origin()}}, R"({"api":" http://10.0.0.2:18091 "})",
                              "application/json");
  ASSERT_TRUE(post);
  // The whole log is this one line, so the reads above added nothing to it. The address was sent
  // with a space on either side and reaches the command trimmed.
  EXPECT_EQ(ReadText(d / "calls"), "qr --json --api http://10.0.0.2:18091\n");
  // A value that could read as a flag is refused and runs nothing.
  base::Json bad = JsonOf(s.Client().Post("/api/qr", R"({"api":"--all"})", "application/json"));
  EXPECT_EQ(bad["error_code"], "bad_argument");
  EXPECT_EQ(ReadText(d / "calls").find("--all"), std::string::npos);
}

TEST(Console, PairingSessionLifecycle) {
  TempDir d;
  const std::string link = "marrowbay://pair?s=abc123";
  WriteText(d / "expires", "2000-01-01T00:00:00Z");
  WriteFakeVantrel(d.path(), "echo \"{\\\"link\\\":\\\"" + link + "\\\",\\\"api\\\":\\\"http://h\\\",\\\"expires_at\\\":\\\"$(cat '" +
                                 (d / "expires") + "')\\\",\\\"count\\\":2}\"");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(JsonOf(s.Client().Get("/api/pair/session"))["code"], "no_session");
  // The image route has no JSON to explain itself with, so the status tells the cases apart: 409
  // without a session, 410 for an expired one, 200 for a usable one.
  EXPECT_EQ(s.Client().Get("/api/pair/session.png")->status, 409);

  base::Json started = JsonOf(s.Client().Post("/api/pair/session", "", "text/plain"));
  ASSERT_EQ(started["code"], "ok");
  EXPECT_EQ(started["session"]["notes"], base::Json::array());
  EXPECT_EQ(started["session"]["kind"], "pair_session");
  // Starting answered "ok" although the expiry had passed; the expiry is judged when the session
  // is read.
  base::Json expired = JsonOf(s.Client().Get("/api/pair/session"));
  EXPECT_EQ(expired["code"], "expired");
  EXPECT_EQ(expired["expires_at"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(s.Client().Get("/api/pair/session.png")->status, 410);

  // An expiry that cannot be read as a time does not count as expired: the session below stays
  // "ok" and its image is served.
  WriteText(d / "expires", "not a time");
  base::Json again = JsonOf(s.Client().Post("/api/pair/session", "", "text/plain"));
  // Both runs return the same link, so a changed `qr` shows that the value follows the session and
  // not merely the link.
  EXPECT_NE(again["session"]["qr"], started["session"]["qr"]);
  EXPECT_EQ(JsonOf(s.Client().Get("/api/pair/session"))["code"], "ok");
  auto png = s.Client().Get("/api/pair/session.png");
  ASSERT_EQ(png->status, 200);
  EXPECT_EQ(DecodeQr(d, png->body), link);
  EXPECT_EQ(s.Client().Delete("/api/pair/session")->status, 405);
}

TEST(Console, DownloadCodesAndRuntimeTest) {
  TempDir d;
  // "claude" is listed without a `health_test`, to tell a runtime that is known but untested from
  // one that is not listed.
  WriteFakeVantrel(d.path(),
                   "echo '{\"runtimes\":[{\"kind\":\"codex\",\"health_test\":{\"state\":\"ready\"}},{\"kind\":\"claude\"}]}'");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  auto ios = s.Client().Get("/api/mobile-qr.png?target=ios");
  EXPECT_EQ(ios->status, 404);
  EXPECT_EQ(ios->body, "no_download_url: status=COMING_SOON\n");
  // The target is compared with case: "ios" is known and has no download yet (404), while "iOS" is
  // no target at all (400).
  EXPECT_EQ(s.Client().Get("/api/mobile-qr.png?target=iOS")->status, 400);
  // The encoded spaces around "android" are trimmed before the comparison.
  auto android = s.Client().Get("/api/mobile-qr.png?target=%20android%20");
  ASSERT_EQ(android->status, 200);
  EXPECT_EQ(DecodeQr(d, android->body), "https://marrowbay.example/download/latest/android");

  auto post = [&](const std::string& body) { return JsonOf(s.Client().Post("/api/runtime/test", body, "application/json")); };
  EXPECT_EQ(post("")["error_code"], "missing_kind");
  // A body that is not JSON is treated like an empty one: the answer names the missing field, not
  // a syntax error.
  EXPECT_EQ(post("not json")["error_code"], "missing_kind");
  // Only the `health_test` object of the matching runtime is passed on, without its `kind`.
  EXPECT_EQ(post(R"({"kind":"codex"})"), base::Json::parse(R"({"state":"ready"})"));
  base::Json other = post(R"({"kind":"Codex"})");
  EXPECT_EQ(other["error_code"], "no_such_runtime");
  EXPECT_EQ(other["error_args"], base::Json::parse(R"(["Codex"])"));
  auto empty = s.Client().Post("/api/runtime/test", R"({"kind":"claude"})", "application/json");
  // A listed runtime without a `health_test` gives an empty body, so a caller must not parse this
  // answer unseen.
  EXPECT_EQ(empty->body, "");
}

TEST(Console, WithoutVantrelEveryRouteSaysSo) {
  TempDir d;
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  // The two routes use different keys for the same code: `err_code` here, `error_code` on the next
  // line. A reader of these answers has to look for the right one.
  EXPECT_EQ(JsonOf(s.Client().Get("/api/perms"))["err_code"], "cli_not_found");
  EXPECT_EQ(JsonOf(s.Client().Get("/api/env"))["error_code"], "cli_not_found");
  base::Json summary = JsonOf(s.Client().Get("/api/summary"));
  // The summary still answers as a whole and reports the missing command inside `agent`, with an
  // empty workspace in `current`.
  EXPECT_EQ(summary["agent"]["unknown_reason"], "cli_unavailable");
  EXPECT_EQ(summary["agent"]["cli_error_code"], "cli_not_found");
  EXPECT_EQ(summary["current"]["workspace"], "");
  base::Json start = JsonOf(s.Client().Post("/api/agent/run/start", "", "text/plain"));
  EXPECT_EQ(start["err_code"], "cli_not_found");
  // Start gives no arguments, while restart below names its action. Looking up an absent key
  // yields null, so this holds for a missing field as well as for a null one.
  EXPECT_TRUE(start["err_args"].is_null());
  base::Json restart = JsonOf(s.Client().Post("/api/agent/run/restart", "", "text/plain"));
  EXPECT_EQ(restart["err_args"], base::Json::parse(R"(["restart"])"));
  // "restart" exists only under /api/agent/run/; here it is an unknown action with a JSON answer,
  // not the 405 that a GET on /api/agent/start gets.
  EXPECT_EQ(JsonOf(s.Client().Get("/api/agent/restart"))["error_code"], "unknown_action");
}

TEST(Console, SummaryReadsTheIdentityStoreNewestArchiveFirst) {
  TempDir d;
  WriteFakeVantrel(d.path(), "echo '{\"schema\":\"marrowbay.local-agents/v1\",\"code\":\"none\"}'");
  // The token is put here only so that the search for "secret" below can show that the summary
  // does not repeat it.
  WriteText(d / "state/config.json", R"({"workspace":"ws-conf","token":"secret"})");
  WriteText(d / "state/workspaces/a.json", R"({"workspace":"a","archived_at":"2026-01-01T00:00:00Z"})");
  WriteText(d / "state/workspaces/b.json", R"({"workspace":"b"})");
  WriteText(d / "state/workspaces/c.json", R"({"workspace":"c","archived_at":"2026-03-01T00:00:00Z"})");
  // Neither this file, with its other extension, nor the directory named e.json below may turn up
  // in the list.
  WriteText(d / "state/workspaces/d.txt", R"({"workspace":"d"})");
  std::filesystem::create_directories(d / "state/workspaces/e.json");
  std::filesystem::create_directories(d / "state-protected");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  // The protected root exists without config.json: the configuration root's is read.
  base::Json j = JsonOf(s.Client().Get("/api/summary"));
  EXPECT_EQ(j["current"]["workspace"], "ws-conf");
  std::vector<std::string> order;
  for (const auto& r : j["workspaces"]) order.push_back(r["workspace"]);
  // c was archived in March and a in January, so c comes first; b has no `archived_at` and goes
  // last.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(j["agent"]["code"], "none");
  EXPECT_EQ(j.dump().find("secret"), std::string::npos);
  // Both hold one: the protected root's wins.
  WriteText(d / "state-protected/config.json", R"({"workspace":"ws-prot"})");
  j = JsonOf(s.Client().Get("/api/summary"));
  EXPECT_EQ(j["current"]["workspace"], "ws-prot");
  // The list of workspaces moves with the root: the protected root has no `workspaces` directory,
  // so the three records of the other root are gone from the answer.
  EXPECT_EQ(j["workspaces"], base::Json::array());
  EXPECT_EQ(JsonOf(s.Client().Post("/api/use", R"({"workspace":""})", "application/json"))["error_code"],
            "missing_workspace");
  // The empty workspace was refused before the command was run.
  EXPECT_EQ(ReadText(d / "calls").find("use"), std::string::npos);
}

TEST(RunControl, TheReleaseCheckComparesCommitsExactly) {
  TempDir d;
  // The commit differs from the expected one in case only, which must still count as a mismatch.
  WriteFakeVantrel(d.path(), "echo 'vantrel 1.0.2 (build 1, commit 5EEDC0DE0001)'");
  WriteText(d / "state/config.json", R"({"workspace":"ws-1"})");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  base::Json j = JsonOf(s.Client().Post("/api/agent/run/start", "", "text/plain"));
  EXPECT_EQ(j["err_code"], "cli_version_mismatch");
  // The commit that was found comes first, the expected one second.
  EXPECT_EQ(j["err_args"], base::Json::parse(R"(["5EEDC0DE0001","5eedc0de0001"])"));

  // With "dev" as the expected commit there is nothing to compare, so the result is marked
  // unverified. With a real commit the same output is a failure that names "unknown" as the commit
  // found.
  EXPECT_TRUE(JudgeCliVersion({"no line", {}}, "dev").unverified);
  EXPECT_EQ(JudgeCliVersion({"no line", {}}, "5eedc0de0001").failure.args[0], "unknown");
  EXPECT_FALSE(JudgeCliVersion({"vantrel 1 (build 2, commit abc123)", {}}, "abc123").failure);
}

// A stop is answered while a start still waits for its executor to come
// alive: it ends that executor, and the start then says it was stopped.
TEST(RunControl, AStopIsAnsweredWhileAStartChecksItsExecutor) {
  TempDir d;
  // `version` answers with the expected commit so that the start gets past the release check, and
  // `run` then stays alive without ever reporting itself.
  WriteFakeVantrel(d.path(), R"(case "$1" in
  version) echo 'vantrel 1.0.2 (build 1, commit 5eedc0de0001)';;
  run) exec sleep 1000;;
  *) echo '{}';;
esac)");
  WriteText(d / "state/config.json", R"({"workspace":"ws-1"})");
  ConsoleOptions o = OptionsFor(d.path());
  o.run.check_interval = std::chrono::milliseconds(200);
  o.run.check_rounds = 150;  // the executor never shows up: half a minute of checking
  Served s(std::move(o));
  ASSERT_TRUE(s.ok());
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_answered;
  // The start blocks for as long as it checks, so it runs in another thread. That thread writes
  // `start_answered`, which is read only after `start.get()` has waited for it.
  auto start = std::async(std::launch::async, [&] {
    base::Json j = JsonOf(s.Client().Post("/api/agent/run/start", "", "text/plain"));
    start_answered = Clock::now();
    return j;
  });
  // Waits for the executor to be launched, at most 6000 times 10 ms, about a minute; a stop sent
  // earlier would have nothing to end.
  for (int i = 0; i < 6000 && ReadText(d / "calls").find("run --interval 3s") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ReadText(d / "calls").find("run --interval 3s"), std::string::npos);
  base::Json stop = JsonOf(s.Client().Post("/api/agent/run/stop", "", "text/plain"));
  // Taken before waiting for the start, as otherwise the comparison below could never hold.
  const Clock::time_point stop_answered = Clock::now();
  base::Json started = start.get();
  EXPECT_LT(stop_answered, start_answered) << "the stop waited for the start's check";
  EXPECT_EQ(stop["code"], "stopped") << stop.dump();
  EXPECT_EQ(started["err_code"], "agent_stopped") << started.dump();
  ASSERT_TRUE(started["pid"].is_number()) << started.dump();
  // Both answers must name the same process, which shows that the stop ended the executor of this
  // very start.
  EXPECT_EQ(stop["pids"], base::Json::array({started["pid"]}));
  EXPECT_FALSE(platform::ProcessAlive(started["pid"].get<std::int64_t>()));
}

}  // namespace
}  // namespace desktop
