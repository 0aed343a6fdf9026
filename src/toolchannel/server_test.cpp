/*
 * Drives the tool server's line protocol with JSON-RPC text and compares the replies as parsed
 * JSON or as exact bytes. Most tests hand one line at a time to HandleLine, usually through the
 * Reply helper, which insists on an answer. The last test runs Serve over temporary files instead,
 * to check how a stream is cut into lines, how overlong lines are handled and that the replies
 * keep the order of the requests.
 */
#include "toolchannel/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "toolchannel/toolchannel_test_util.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace toolchannel {
namespace {

class ProtocolTest : public testing::ToolServerTest {
 protected:
  // For requests that must be answered: a blank reply fails here, so tests that expect silence
  // call HandleLine themselves. A reply that does not parse is reported and becomes a null value,
  // which lets the remaining checks run.
  base::Json Reply(ToolServer& s, const std::string& line) {
    std::string r = s.HandleLine(line);
    EXPECT_FALSE(r.empty()) << line;
    EXPECT_EQ(r.back(), '\n');
    auto j = base::ParseJson(r);
    EXPECT_TRUE(j.ok()) << r;
    return j.ok() ? *j : base::Json();
  }
};

TEST_F(ProtocolTest, NotificationsAndNullIdsGetNoReply) {
  auto s = Granted("read");
  EXPECT_EQ(s->HandleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), "");
  // A null id is treated like a missing one, even for a method that would otherwise be answered.
  EXPECT_EQ(s->HandleLine(R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})"), "");
  EXPECT_EQ(s->HandleLine("   "), "");
}

TEST_F(ProtocolTest, IdsAreEchoedAndUnknownMethodsRefused) {
  auto s = Granted("read");
  // ping is not implemented, which makes it a handy request elsewhere in these tests: it needs no
  // parameters and its error still carries the id.
  base::Json ping = Reply(*s, R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(ping["id"], 7);
  EXPECT_EQ(ping["error"]["code"], -32601);
  EXPECT_EQ(ping["error"]["message"], "method not found: ping");
  // Compared byte for byte: members in alphabetical order, the string id still a string, and a
  // single line feed at the end.
  EXPECT_EQ(s->HandleLine(R"({"jsonrpc":"2.0","id":"a-1","method":"server/discover"})"),
            "{\"error\":{\"code\":-32601,\"message\":\"method not found: server/discover\"},\"id\":\"a-1\","
            "\"jsonrpc\":\"2.0\"}\n");
  // 0 is a real id and must not be mistaken for none. The request also gets its answer without a
  // "jsonrpc" member.
  EXPECT_EQ(Reply(*s, R"({"id":0,"method":"tools/list"})")["id"], 0);
}

TEST_F(ProtocolTest, BadRequestsGetErrorsNotSilence) {
  auto s = Granted("read");
  // -32700 is for text that cannot be parsed, -32600 for JSON that is no valid request: an array
  // of requests, an object as id, a number as method. The 100000 nested brackets are balanced, but
  // have to end as a parse error and not exhaust the stack.
  struct Case {
    std::string line;
    int code;
  } cases[] = {
      {"{not json", -32700},
      {"[{\"id\":1,\"method\":\"ping\"}]", -32600},
      {R"({"id":{"x":1},"method":"ping"})", -32600},
      {R"({"id":3,"method":5})", -32600},
      {std::string(100000, '[') + std::string(100000, ']'), -32700},
  };
  for (const auto& c : cases) {
    base::Json r = Reply(*s, c.line);
    EXPECT_EQ(r["error"]["code"], c.code) << c.line.substr(0, 40);
    EXPECT_FALSE(r["error"]["message"].get<std::string>().empty());
  }
}

TEST_F(ProtocolTest, InitializeAnswersTheClientsVersionWhenKnown) {
  auto s = Granted("read");
  // A known version is echoed back; an unknown or blank one is answered with "2024-11-05".
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {{"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"2024-11-05", "2024-11-05"},
               {"2031-01-01", "2024-11-05"}, {"", "2024-11-05"}};
  for (const auto& c : cases) {
    base::Json r = Reply(*s, std::string(R"({"id":1,"method":"initialize","params":{"protocolVersion":")") + c.asked +
                                 R"(","capabilities":{}}})");
    EXPECT_EQ(r["result"]["protocolVersion"], c.answered);
    EXPECT_EQ(r["result"]["serverInfo"]["name"], "marrowbay-tool-server");
    EXPECT_EQ(r["result"]["capabilities"], base::Json::parse(R"({"tools":{}})"));
  }
  // Without "params" the request still succeeds and carries the instructions text.
  EXPECT_NE(Reply(*s, R"({"id":2,"method":"initialize"})")["result"]["instructions"].get<std::string>().find(
                "（这是 MarrowBay 托管任务：读 / 写 / 改 / 执行一律优先走 marrowbay_*"),
            std::string::npos);
}

TEST_F(ProtocolTest, ToolsListAndCallRouting) {
  // Only read is granted, yet the list below also names the write and exec tools: listing does not
  // depend on the granted tiers.
  auto s = Granted("read");
  base::Json list = Reply(*s, R"({"id":1,"method":"tools/list"})")["result"]["tools"];
  ASSERT_EQ(list.size(), 8u);
  std::vector<std::string> names;
  for (const auto& t : list) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_TRUE(t["inputSchema"]["required"].is_array());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"marrowbay_read", "marrowbay_glob", "marrowbay_lsp", "marrowbay_write",
                                             "marrowbay_edit", "marrowbay_exec", "marrowbay_dispatch",
                                             "marrowbay_plan_workflow"}));
  // A failed tool call is an ordinary result with isError set, not a JSON-RPC error. Tool names
  // are matched with their case.
  base::Json wrong_case = Reply(*s, R"({"id":2,"method":"tools/call","params":{"name":"Marrowbay_read"}})");
  EXPECT_EQ(wrong_case["result"]["isError"], true);
  EXPECT_EQ(wrong_case["result"]["content"][0]["text"], "unknown tool: Marrowbay_read");
  EXPECT_EQ(wrong_case["result"]["content"][0]["type"], "text");
  base::Json glob = Reply(*s, R"({"id":3,"method":"tools/call","params":{"name":"marrowbay_glob","arguments":{}}})");
  EXPECT_EQ(glob["result"]["isError"], true);
  EXPECT_EQ(glob["result"]["content"][0]["text"], "缺少 pattern");
  // Arguments that are not an object count as none.
  base::Json noargs = Reply(*s, R"({"id":4,"method":"tools/call","params":{"name":"marrowbay_read","arguments":[1]}})");
  EXPECT_EQ(noargs["result"]["content"][0]["text"], "缺少 path");
}

// Feeds `input` to Serve from a file and returns everything it wrote.
std::string ServeAll(ToolServer& s, const std::string& input) {
  auto in = platform::MakeTempFile(platform::TempDir(), "vt-serve-in-");
  auto out = platform::MakeTempFile(platform::TempDir(), "vt-serve-out-");
  EXPECT_TRUE(in.ok() && out.ok());
  if (!in.ok() || !out.ok()) return {};
  // Write and Seek return an error value that tests true on failure, so EXPECT_FALSE means that
  // they worked.
  EXPECT_FALSE(in->Write(input));
  // Writing left the position at the end; without going back, Serve would find no input.
  EXPECT_FALSE(in->Seek(0));
  Serve(s, *in, *out);
  std::string got;
  EXPECT_FALSE(out->Seek(0));
  char buf[4096];
  // A read of 0 bytes is the end of the file; a failed read ends the loop as well.
  for (auto n = out->Read(buf, sizeof buf); n.ok() && *n > 0; n = out->Read(buf, sizeof buf)) got.append(buf, *n);
  platform::RemoveFile(in->path());
  platform::RemoveFile(out->path());
  return got;
}

TEST_F(ProtocolTest, ServeAnswersInOrderAndSurvivesOverlongLines) {
  ServerLimits limits;
  // Small enough that the 5000-byte line is over it, and so is the request with id 3: 18 bytes
  // before the method name, 995 in it and 2 after make 1015.
  limits.max_line = 1000;
  auto s = Granted("read", limits);
  // In order: a request ending in CR LF, a blank line that gets no reply, the overlong line, a
  // normal request, the 1015-byte request, and a last one that the end of input closes. That makes
  // five replies.
  std::string input = "{\"id\":1,\"method\":\"ping\"}\r\n\n" + std::string(5000, 'x') + "\n" +
                      "{\"id\":2,\"method\":\"ping\"}\n" + "{\"id\":3,\"method\":\"" + std::string(995, 'y') +
                      "\"}\n{\"id\":4,\"method\":\"last\"}";
  std::string out = ServeAll(*s, input);
  std::vector<base::Json> replies;
  std::size_t start = 0;
  // Takes only replies closed by a line feed; an unfinished one would be missing from the count.
  for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    replies.push_back(*base::ParseJson(out.substr(start, nl - start)));
    start = nl + 1;
  }
  ASSERT_EQ(replies.size(), 5u) << out;
  EXPECT_EQ(replies[0]["id"], 1);
  // An overlong line is answered with a null id, even where its text holds one, as with id 3
  // below.
  EXPECT_EQ(replies[1]["id"], nullptr);
  EXPECT_NE(replies[1]["error"]["message"].get<std::string>().find("request too large"), std::string::npos);
  EXPECT_EQ(replies[2]["id"], 2);
  EXPECT_EQ(replies[3]["id"], nullptr);  // line 3 is over the limit as well
  EXPECT_EQ(replies[4]["id"], 4);         // the last line had no line feed
}

}  // namespace
}  // namespace toolchannel
