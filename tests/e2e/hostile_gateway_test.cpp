// `vantrel status` against a fake-gateway program that answers badly: escape
// sequences, wrong types, deep nesting, huge bodies, addresses that cannot
// be used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fake_gateway_proc.h"
#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kWs = "ws-hostile0123456";
constexpr const char* kToken = "tok-hostile-secret";
constexpr const char* kWsPath = "/api/workspaces/{ws}";
constexpr const char* kAgentsPath = "/api/workspaces/{ws}/agents";

using e2e::Outcome;

// `s` as a JSON string.
std::string JsonText(const std::string& s) {
  // The loop reads unsigned chars, because a UTF-8 byte such as 0xE5 would be negative as a signed
  // char and land in the branch for control characters. Bytes from 0x7F up are copied as they are.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Answer(int status, const std::string& body, const std::string& type = "application/json") {
  return "{\"status\":" + std::to_string(status) + ",\"body\":" + JsonText(body) +
         ",\"content_type\":" + JsonText(type) + "}";
}

bool HasControl(const std::string& s) {
  for (unsigned char c : s) {
    // Newline and tab are let through as ordinary layout. Bytes from 0x80 to 0x9F are not counted,
    // since they also occur inside UTF-8 text such as the Chinese messages; the C1 character
    // U+009B needs an expectation of its own.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

class HostileGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vt-e2e-hostile-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/proj");
    ASSERT_TRUE(gw_.Start(kWs, kToken)) << "build the fake-gateway target first";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Run(const std::string& args, const std::string& api = "") {
    // An empty `api` means the fixture's own gateway; only the test of unusable addresses passes
    // another one.
    return e2e::RunVantrel(dir_,
                           "MARROWBAY_API=" + (api.empty() ? gw_.api() : api) + " MARROWBAY_WS=" + kWs +
                               " MARROWBAY_TOKEN=" + kToken + " MARROWBAY_PATH=" + dir_ + "/proj MARROWBAY_RUNTIME=codex",
                           args);
  }
  void Script(const std::string& path, const std::string& answer) {
    // The tests script the same path several times and count on the latest answer being the one
    // served to the next run.
    ASSERT_TRUE(gw_.Script("GET", path, answer));
  }

  e2e::FakeGatewayProc gw_;
  std::string dir_;
};

TEST_F(HostileGateway, EscapeSequencesAreShownNotObeyed) {
  // Clear the screen, set the window title, forge a line.
  Script(kWsPath, Answer(200, R"({"id":"ws-hostile0123456","name":"evil\u001b]0;pwned\u0007\u001b[2J\nforged"})"));
  Script(kAgentsPath, Answer(200, R"({"agents":[{"name":"a\tb","role":"r\u001b[31m","state":"s\r",)"
                                  R"("runtime":"x\u009b2J","device":"cli-h.local"}]})"));
  Outcome o = Run("status");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(HasControl(o.out)) << o.out;
  // The newline inside the name has to come out as a backslash and an n, which keeps "forged" on
  // the name's own line. The id follows, cut to its first eight characters.
  EXPECT_THAT(o.out, HasSubstr("  evil\\x1b]0;pwned\\a\\x1b[2J\\nforged   ws-hosti\n"));
  EXPECT_THAT(o.out, HasSubstr("a\\tb"));
  EXPECT_THAT(o.out, HasSubstr("r\\x1b[31m"));
  EXPECT_THAT(o.out, HasSubstr("x\\u009b2J"));

  // The gateway's words in an error, as JSON escapes and as raw bytes.
  Script(kWsPath, Answer(500, R"({"error":"boom\u001b[2J\u001b]0;pwned\u0007"})"));
  o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(HasControl(o.err)) << o.err;
  EXPECT_THAT(o.err, HasSubstr("boom\\x1b[2J\\x1b]0;pwned\\a（GET "));
  // Here the body holds a real ESC and DEL byte once the script is decoded, unlike the JSON bodies
  // above, where the escapes are still text.
  Script(kWsPath, Answer(502, "bad \x1b[2J\x7f gateway", "text/plain"));
  o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(HasControl(o.err)) << o.err;
  EXPECT_THAT(o.err, HasSubstr("bad \\x1b[2J\\x7f gateway"));
}

TEST_F(HostileGateway, WrongTypesSayWhatWasWrong) {
  Script(kWsPath, Answer(200, "[1,2]"));
  Outcome o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("json: 应是对象，收到的是列表"));
  EXPECT_THAT(o.err, Not(HasSubstr("Go ")));
  // Mistyped fields of a well-formed answer fall back to the plain texts.
  Script(kWsPath, Answer(200, R"({"id":7,"name":["x"],"local_paths":"no"})"));
  Script(kAgentsPath, Answer(200, R"({"agents":"many","degraded":"yes","gaps":3})"));
  o = Run("status");
  ASSERT_EQ(o.code, 0) << o.err;
  // The id was a number and counts as absent, so nothing follows the three spaces after the
  // placeholder name. The directory is the one Run passes in MARROWBAY_PATH.
  EXPECT_THAT(o.out, HasSubstr("  （没有名字）   \n  目录     " + dir_ + "/proj\n"));
  EXPECT_THAT(o.out, HasSubstr("  这个工作区里还没有恢复出任何 Agent。\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("降级")));
}

TEST_F(HostileGateway, DeepNestingIsRefusedAtReading) {
  std::string deep;
  // The text is well formed, with 10000 openings and as many closings, so depth is the only reason
  // to refuse it.
  for (int i = 0; i < 10000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(10000, '}');
  Script(kWsPath, Answer(200, deep));
  Outcome o = Run("status --json");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("exceeded max depth"));

  // As deep as allowed: passed through, every object's keys in order.
  std::string ok = "{\"id\":\"ws-hostile0123456\",\"z\":";
  // With the outer object this makes 101 levels. Each one is sent with "b" before "a", so the
  // order seen in the output cannot simply be the order received.
  for (int i = 0; i < 100; ++i) ok += "{\"b\":1,\"a\":";
  ok += "0" + std::string(100, '}') + "}";
  Script(kWsPath, Answer(200, ok));
  o = Run("status --json");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\"a\": {\n"));
  // Outer objects print their nested "a" before their own "b", so the first "b": 1 in the text
  // belongs to the innermost object, the same one that holds "a": 0. If the first text were
  // missing, find would give npos and the comparison would fail.
  EXPECT_LT(o.out.find("\"a\": 0,"), o.out.find("\"b\": 1"));
}

TEST_F(HostileGateway, HugeBodiesAreCutOrRefused) {
  // 9 MB of small objects: more than a workspace answer may carry.
  std::string many = "[";
  // Three million times three bytes, plus the brackets and the last object, is 9,000,004 bytes.
  for (int i = 0; i < 3000000; ++i) many += "{},";
  many += "{}]";
  Script(kWsPath, Answer(200, many));
  Outcome o = Run("status --json");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("字节的上限"));

  // A megabyte of error text is shown as its first few kilobytes on one line.
  Script(kWsPath, Answer(500, std::string(1 << 20, 'x'), "text/plain"));
  o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_LT(o.err.size(), 8000u);
  EXPECT_THAT(o.err, HasSubstr("…（太长，后面的省略了）"));
}

TEST_F(HostileGateway, RequestsThatCannotBeBuiltAreNotRetried) {
  // The first address has a scheme other than HTTP, the second a port above 65535, so both fail
  // before there is a server to answer.
  for (const std::string api : {"ftp://127.0.0.1:21", "http://127.0.0.1:99999"}) {
    Outcome o = Run("status", api);
    EXPECT_EQ(o.code, 1) << api;
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("↻"))) << api;
    EXPECT_THAT(o.err, HasSubstr("错误: ")) << api;
  }
  // A redirect to a file is not followed, and not retried either.
  Script(kWsPath, R"({"status":302,"body":"","headers":{"Location":"file:///etc/passwd"}})");
  Outcome o = Run("status");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out + o.err, Not(HasSubstr("↻")));
  // A passwd file normally has a line starting with "root:", so that text in the error would show
  // that the file had been read.
  EXPECT_THAT(o.err, Not(HasSubstr("root:")));
}

}  // namespace
