/*
 * Checks how the tool server's start parameters are parsed, filled in, encoded and cut down by the
 * gate. The first tests call the parsing and command-line functions directly. Those on
 * AuthorizeTest take the gate directories, the captured error output and the server start from the
 * ToolServerTest fixture. One test feeds a generated argument list back into the parser, so the
 * two sides have to change together.
 */
#include "toolchannel/server_params.h"

#include <gtest/gtest.h>

#include "toolchannel/toolchannel_test_util.h"

namespace toolchannel {
namespace {

TEST(GrantedPerms, ParseAndEncode) {
  EXPECT_EQ(EncodeGrantedPerms({{"write", true}, {"read", true}, {"exec", true}}), "exec,read,write");
  EXPECT_EQ(EncodeGrantedPerms({{"write", false}}), "");
  // Names are trimmed and the blank piece between the two commas is dropped instead of becoming a
  // tier named "".
  EXPECT_EQ(ParseGrantedPerms(" read , ,write "), (TierSet{{"read", true}, {"write", true}}));
  EXPECT_EQ(ParseGrantedPerms(""), TierSet{});
  // The older object form: only the true members are requested.
  TierSet legacy = ParseGrantedPerms(R"({"write":true,"exec":false})");
  EXPECT_EQ(EncodeGrantedPerms(legacy), "write");
  // Text that opens like the object form but does not parse requests nothing; it must not fall
  // back to a tier called "{broken".
  EXPECT_EQ(ParseGrantedPerms("{broken"), TierSet{});
}

TEST(ToolServerArgs, FlagsEnvironmentAndErrors) {
  // Three spellings count as the same kind of flag: value as the next argument, value after "=",
  // and a single dash.
  auto p = ParseToolServerArgs({"--workspace", "/w", "--task=t1", "-perms", "read"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->root, "/w");
  EXPECT_EQ(p->task_id, "t1");
  EXPECT_EQ(p->perms, "read");

  std::string usage;
  auto bad = ParseToolServerArgs({"--bogus", "x"}, [&](std::string_view s) { usage += s; });
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(usage.find("工作区根目录"), std::string::npos);
  EXPECT_FALSE(ParseToolServerArgs({"--workspace"}).ok());

  // Only blank fields are filled: root keeps "/given" although the environment has another value,
  // while journal is taken and trimmed. Env() then leaves out task and perms, which are still
  // blank.
  ToolServerParams q;
  q.root = "/given";
  q.FillFromEnv([](const std::string& n) -> std::string {
    if (n == kEnvWorkspace) return "/from-env";
    if (n == kEnvJournal) return "  /j/tool.jsonl  ";
    return "";
  });
  EXPECT_EQ(q.root, "/given");
  EXPECT_EQ(q.journal, "/j/tool.jsonl");
  EXPECT_EQ(q.Env(), (std::map<std::string, std::string>{{kEnvWorkspace, "/given"}, {kEnvJournal, "/j/tool.jsonl"}}));
}

TEST(ToolServerEntry, ArgumentsInOrder) {
  // A blank task is still passed, as "--task" followed by "", but a blank configuration root
  // leaves its flag out altogether. The journal " /j " arrives trimmed.
  auto c = ToolServerEntryFor("/opt/vantrel", "/w", "", {{"write", true}, {"read", true}}, " /j ", "");
  EXPECT_EQ(c.command, "/opt/vantrel");
  EXPECT_EQ(c.args, (std::vector<std::string>{"tool-server", "--workspace", "/w", "--task", "", "--perms", "read,write",
                                              "--journal", "/j"}));
  auto d = ToolServerEntryFor("v", "/w", "t", {}, "", "/cfg");
  EXPECT_EQ(d.args.back(), "/cfg");
  EXPECT_EQ(d.args[d.args.size() - 2], "--config-dir");
  auto e = ToolServerEntryFor("v", "/w", "t", {}, "", "", true);
  EXPECT_EQ(e.args.back(), "--in-place-writes");
  // begin() + 1 skips the leading "tool-server" word, which selects the command and is not one of
  // the flags.
  auto parsed = ParseToolServerArgs(std::vector<std::string>(e.args.begin() + 1, e.args.end()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_TRUE(parsed->in_place_writes);
  EXPECT_FALSE(ParseToolServerArgs({"--workspace", "/w"})->in_place_writes);
}

class AuthorizeTest : public testing::ToolServerTest {};

TEST_F(AuthorizeTest, GateDecidesWhatIsGranted) {
  enforce::GateContext ctx;
  ctx.granted = {{"read", true}, {"write", false}, {"exec", true}};
  const std::string gate = gate_dir_ + "/gate.json";
  // Only read is both requested and granted. write is false in the context, push is absent from
  // it, and exec is granted but was not requested, so it must not appear.
  Authorized a = AuthorizeGranted({{"read", true}, {"write", true}, {"push", true}}, &ctx, gate, gate_root_);
  EXPECT_EQ(a.granted, (TierSet{{"read", true}}));
  EXPECT_EQ(a.reason, "");

  Authorized none = AuthorizeGranted({{"read", true}}, nullptr, gate, gate_root_);
  EXPECT_TRUE(none.granted.empty());
  EXPECT_NE(none.reason.find("gate.json 不在"), std::string::npos);

  Authorized outside = AuthorizeGranted({{"read", true}}, &ctx, tmp_ + "/elsewhere/gate.json", gate_root_);
  EXPECT_TRUE(outside.granted.empty());
  EXPECT_NE(outside.reason.find("不在闸的根目录底下"), std::string::npos);
}

TEST_F(AuthorizeTest, GateUnderBase) {
  std::filesystem::create_directories(cfg_ + "-gatex");
  EXPECT_TRUE(GateUnderBase(gate_root_, gate_root_));
  EXPECT_TRUE(GateUnderBase(gate_dir_ + "/gate.json", gate_root_ + "/"));
  EXPECT_FALSE(GateUnderBase(cfg_ + "-gatex/gate.json", gate_root_));
  // This path begins with the text of the gate root, because gate_dir_ lies below it, yet ".."
  // leads out again; a plain prefix comparison would accept it.
  EXPECT_FALSE(GateUnderBase(gate_dir_ + "/../../cfg-gatex/gate.json", gate_root_));
  EXPECT_FALSE(GateUnderBase("", gate_root_));
}

TEST_F(AuthorizeTest, StartWarnsOnceAndGrantsNothingWithoutGate) {
  auto s = Server("read,write", "");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->granted().empty());
  EXPECT_NE(err_.str().find("⚠️ Tool Server 一档都没批到："), std::string::npos);
  // Emptied so that the check below sees only what the second server writes.
  err_.str("");
  // An empty request with a valid gate grants nothing, silently.
  auto quiet = Server("", WriteGate({{"read", true}}));
  ASSERT_NE(quiet, nullptr);
  EXPECT_TRUE(quiet->granted().empty());
  EXPECT_EQ(err_.str(), "");
  // A damaged gate file is no gate.
  testing::WriteText(gate_dir_ + "/gate.json", "{\"granted\": 5}");
  auto broken = Server("read", gate_dir_ + "/gate.json");
  EXPECT_TRUE(broken->granted().empty());
}

TEST_F(AuthorizeTest, MissingWorkspaceIsAnError) {
  ToolServerParams p;
  ServerEnv env;
  // Answers blank for every name, so a workspace variable set on the machine running the test
  // cannot fill the missing root.
  env.getenv = [](const std::string&) { return std::string(); };
  auto s = ToolServer::Start(p, env);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "tool-server 需要 --workspace（或环境变量 MARROWBAY_TOOL_WORKSPACE）");
}

}  // namespace
}  // namespace toolchannel
