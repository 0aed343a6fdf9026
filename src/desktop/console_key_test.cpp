/*
 * Tests the key at three levels: the key object alone, CheckKey on hand-made request facts, and a
 * served console over HTTP. The HTTP test uses two clients, Stranger without the cookie and Client
 * with it, and reads the "calls" file to see whether the fake program was run. The last test
 * covers the port, which a second server must not be able to share.
 */
#include "desktop/console_key.h"

#include <gtest/gtest.h>

#include "desktop/test_util.h"

namespace desktop {
namespace {

using testing::OptionsFor;
using testing::ReadText;
using testing::Served;
using testing::TempDir;
using testing::WriteFakeVantrel;

TEST(ConsoleKey, MadeFreshAndComparedWhole) {
  auto a = ConsoleKey::Make(), b = ConsoleKey::Make();
  ASSERT_TRUE(a.ok() && b.ok());
  // 32 random bytes written as hex give 64 characters.
  EXPECT_EQ(a->text().size(), 64u);
  EXPECT_NE(a->text(), b->text());
  EXPECT_TRUE(a->Matches(a->text()));
  // Wrong in each way that matters: empty, one character short, one too long, and the right length
  // with other content.
  for (const std::string& wrong : {std::string(), a->text().substr(0, 63), a->text() + "0", b->text()}) {
    EXPECT_FALSE(a->Matches(wrong)) << wrong;
  }
  // A console whose key is empty must not be opened by a request that gives an empty one.
  EXPECT_FALSE(ConsoleKey("").Matches(""));
}

TEST(ConsoleKey, EveryRequestCarriesTheKeyOrIsRefused) {
  const ConsoleKey key("k3y");
  const int port = 18092;
  // The port is part of the cookie's name, so the value for 18093 in the table below does not
  // count here even though the key is the same.
  const std::string cookie = "marrowbay_console_18092=k3y";
  struct Case {
    const char* name;
    // These are owning strings because KeyFacts holds mostly views; the case keeps the text alive
    // while CheckKey runs.
    struct {
      std::string method, path;
      std::optional<std::string> key_param;
      std::string cookies, fetch_site;
    } facts;
    KeyCheck::Verdict want;
  } cases[] = {
      {"the page with its cookie", {"GET", "/", std::nullopt, cookie, "same-origin"}, KeyCheck::kPass},
      {"an API call with its cookie among others", {"POST", "/api/use", std::nullopt, "a=b; " + cookie + "; c=d", ""},
       KeyCheck::kPass},
      {"an old cookie beside the current one", {"GET", "/api/qr", std::nullopt, "marrowbay_console_18092=old; " + cookie, ""},
       KeyCheck::kPass},
      {"opened at its address", {"GET", "/", "k3y", "", "none"}, KeyCheck::kAdmit},
      {"no key", {"GET", "/api/qr", std::nullopt, "", ""}, KeyCheck::kRefuse},
      {"no key on the page", {"GET", "/", std::nullopt, "", "none"}, KeyCheck::kRefuse},
      {"a wrong key in the address", {"GET", "/", "k3z", "", "none"}, KeyCheck::kRefuse},
      {"the key in the address of an API call", {"GET", "/api/qr", "k3y", "", ""}, KeyCheck::kRefuse},
      {"the key in the address of a change", {"POST", "/", "k3y", "", ""}, KeyCheck::kRefuse},
      {"the cookie of another port", {"GET", "/qr.png", std::nullopt, "marrowbay_console_18093=k3y", ""},
       KeyCheck::kRefuse},
      {"a cookie whose name ends like it", {"GET", "/qr.png", std::nullopt, "xmarrowbay_console_18092=k3y", ""},
       KeyCheck::kRefuse},
      {"another site, cookie and all", {"GET", "/qr.png", std::nullopt, cookie, "cross-site"}, KeyCheck::kRefuse},
      {"another port of this machine, cookie and all", {"GET", "/qr.png", std::nullopt, cookie, "same-site"},
       KeyCheck::kRefuse},
  };
  // A key in the address admits only a GET of "/" among these cases; for "/api/qr" or a POST it is
  // ignored, and with no cookie the request is refused. The two last cases carry a valid cookie
  // and fail on the fetch site alone.
  for (const auto& c : cases) {
    KeyCheck got =
        CheckKey(key, port, {c.facts.method, c.facts.path, c.facts.key_param, c.facts.cookies, c.facts.fetch_site});
    EXPECT_EQ(got.verdict, c.want) << c.name;
    if (got.verdict == KeyCheck::kAdmit) {
      // The cookie handed out must be the very text that the passing cases send back.
      EXPECT_EQ(got.set_cookie, cookie + "; Path=/; HttpOnly; SameSite=Strict") << c.name;
    }
  }
}

// Over HTTP: without the key nothing runs, whatever the route; the page's
// address with the key sets the cookie and leaves the key out of the
// address bar; every answer, refusals included, forbids framing.
TEST(ConsoleKey, TheServedConsoleRunsNothingWithoutIt) {
  TempDir d;
  // The fake program answers with an empty JSON object; the "calls" file shows which commands it
  // was given.
  WriteFakeVantrel(d.path(), "echo '{}'");
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  struct Ask {
    const char* method;
    const char* path;
  } asks[] = {{"GET", "/"}, {"GET", "/api/version"}, {"GET", "/api/perms"}, {"GET", "/qr.png"}, {"GET", "/api/qr"},
              {"POST", "/api/use"}, {"POST", "/api/agent/run/start"}, {"POST", "/api/task/create"},
              {"GET", "/api/nothing"}};
  // The unknown path "/api/nothing" must also give 403 and not 404, since the guard answers before
  // a route is looked up.
  for (const auto& a : asks) {
    httplib::Request req;
    req.method = a.method;
    req.path = a.path;
    // With the console's own origin, a 403 cannot be put down to a foreign one; only the missing
    // key is left as the reason.
    req.headers = {{"Origin", s.Origin()}};
    req.body = R"({"workspace":"ws","text":"x"})";
    auto r = s.Stranger().send(req);
    ASSERT_TRUE(r) << a.path;
    EXPECT_EQ(r->status, 403) << a.path;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << a.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << a.path;
  }
  // The status alone would not show that a handler had run before the refusal; an empty record of
  // calls does.
  EXPECT_EQ(ReadText(d / "calls"), "");

  // The client has no cookie yet, so the key in the address is all that can admit it.
  auto opened = s.Stranger().Get(std::string("/?key=") + Served::kKey);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  EXPECT_EQ(opened->get_header_value("Set-Cookie"), s.Cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  for (const char* path : {"/", "/api/version", "/api/perms", "/qr.png", "/api/nothing"}) {
    auto r = s.Client().Get(path);
    ASSERT_TRUE(r) << path;
    // Only the guard is under test, so another status will do, such as the 404 of an unknown path.
    EXPECT_NE(r->status, 403) << path;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << path;
  }
  // One line for the five requests: "/api/perms" ran the program once and the others not at all.
  EXPECT_EQ(ReadText(d / "calls"), "perms\n");
}

// The port is one console's: a second server finds it taken.
TEST(ConsoleServer, ASecondServerCannotShareThePort) {
  TempDir d;
  Served s(OptionsFor(d.path()));
  ASSERT_TRUE(s.ok());
  // The second server has its own console and key, so the port is all the two compete for.
  Console other(OptionsFor(d.path()));
  ConsoleServer second(other.Routes(), ConsoleKey("other"));
  // An Error that tests true is a failure, which is what binding the taken port must give.
  EXPECT_TRUE(second.Bind(s.port()));
}

}  // namespace
}  // namespace desktop
