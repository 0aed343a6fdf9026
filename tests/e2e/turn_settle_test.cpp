// The end of a turn with the shipped program: what the run changed, told on
// the terminal and posted to the fake-gateway program (the change set, its
// artifacts as blobs, the live diff), the read-only promise of a device
// without the write tier, and two runs at once in one folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "executor_fixture.h"

namespace {

using e2e::Json;
using e2e::kWs;
using ::testing::HasSubstr;
using ::testing::Not;

// SHA-256 of "hello\n".
constexpr const char* kHelloHash = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

class SettleE2E : public e2e::ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
  }
  // The stand-ins as the Runtimes, without the OS boundary (they keep their
  // scenarios beside the workspace) and with the tool-channel preflight
  // stopped after its registration (they cannot follow its prompt).
  void UseRuntime(const std::string& more) {
    extra_env_ = "MARROWBAY_OS_BOUNDARY=off MARROWBAY_RUNTIME=" VT_FAKE_RUNTIMES_DIR
                 "/claude MARROWBAY_TOOL_CHANNEL_PROBE=off " + more;
  }
  // A scenario file of the stand-in: its usual turn after `steps`.
  std::string Scenario(const std::string& name, const Json& steps) {
    const std::string path = dir_ + "/" + name + ".json";
    std::ofstream(path) << Json{{"base", "ok"}, {"before", steps}}.dump();
    return path;
  }
  // A write of the stand-in itself, past the task's tool server.
  static Json WriteFile(const std::string& path, const std::string& content) {
    return Json{{"write_file", Json{{"path", path}, {"content", content}}}};
  }
  // Writes through the task's tool server, as a Runtime does while the
  // channel is wired (its native write tools are switched off).
  static Json ChannelWrites(const std::vector<std::pair<std::string, std::string>>& files) {
    Json calls = Json::array();
    for (const auto& [path, content] : files) {
      calls.push_back(Json{{"tool", "marrowbay_write"}, {"arguments", Json{{"path", path}, {"content", content}}}});
    }
    return Json{{"mcp", Json{{"calls", calls}, {"required", true}}}};
  }
  Json Result(const std::string& id) {
    Json results = Log(id).value("results", Json::array());
    return results.empty() ? Json::object() : results[0];
  }
  // The blob posts the gateway received, by the hash they were posted under.
  std::vector<std::string> BlobPosts() {
    std::vector<std::string> out;
    const std::string prefix = std::string("/api/workspaces/") + kWs + "/blobs/";
    for (const Json& r : Requests()) {
      const std::string path = r.value("path", "");
      if (r.value("method", "") == "POST" && path.rfind(prefix, 0) == 0) out.push_back(path.substr(prefix.size()));
    }
    return out;
  }
  void GitInit() {
    const std::string git = "git -C '" + dir_ + "/proj' -c user.name=e2e -c user.email=e2e@example.invalid ";
    std::ofstream(dir_ + "/proj/README.md") << "readme\n";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm first").c_str()), 0);
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
};

// The file the task asked for goes to the gateway as a blob and the change
// set names it by its hash; a file of the Runtime's own folder stays in
// the set with its note, is not uploaded and is not the task's delivery.
TEST_F(SettleE2E, AWrittenFileIsPostedAsABlobAndTheRuntimesOwnFilesStayApart) {
  Grant({"read", "write", "exec"});
  UseRuntime("VT_FAKE_SCENARIO=" +
             Scenario("hello", Json::array({ChannelWrites({{"hello.txt", "hello\n"}, {".claude/commands/notes.md", "n\n"}})})));
  const std::string id = Seed("在工作区里写一个 hello.txt");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const Json r = Result(id);
  ASSERT_TRUE(r["changes"]["files"].is_array()) << o.out << r.dump();
  Json hello, notes;
  for (const Json& f : r["changes"]["files"]) {
    if (f.value("path", "") == "hello.txt") hello = f;
    if (f.value("path", "") == ".claude/commands/notes.md") notes = f;
  }
  EXPECT_EQ(hello.value("hash", ""), kHelloHash) << r.dump();
  EXPECT_EQ(hello.value("size", 0), 6) << r.dump();
  EXPECT_THAT(hello.value("mtime", ""), testing::EndsWith("Z")) << r.dump();
  EXPECT_EQ(notes.value("hash", ""), "") << r.dump();
  EXPECT_THAT(notes.value("artifact_note", ""), HasSubstr("这家 Runtime 自己写进工作区的脚手架（不是这条任务的交付）"));
  EXPECT_EQ(BlobPosts(), std::vector<std::string>{kHelloHash});
  EXPECT_THAT(o.out, HasSubstr("  ⓘ 改动 2 个文件（+2 −0），其中 1 条是 ")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⓘ 已上传 1 份产物，手机上可以直接打开")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("不算这条任务的交付（仍在 task diff 里：.claude/commands/notes.md）")) << o.out;
  // Outside git the live diff says what it works from.
  EXPECT_THAT(o.out, HasSubstr("  · 实时 diff 基线：")) << o.out;
}

// A device without the write tier was promised an untouched workspace: a
// run that changed it fails at once, naming the folder to look at.
TEST_F(SettleE2E, AReadOnlyDeviceWhoseRuntimeWroteAFileFailsTheTask) {
  Grant({"read"});
  UseRuntime("VT_FAKE_SCENARIO=" + Scenario("write", Json::array({WriteFile("hello.txt", "hello\n")})));
  const std::string id = Seed("看看这个项目是做什么的");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_THAT(o.out, HasSubstr("  ✗ 只读承诺被打破：本设备没有写入授权，这次执行却改动了工作目录")) << o.out;
  const Json r = Result(id);
  EXPECT_EQ(r.value("status", ""), "failed") << r.dump();
  EXPECT_THAT(r.value("error", ""), testing::StartsWith("只读承诺被打破：")) << r.dump();
  EXPECT_THAT(r.value("error", ""), HasSubstr("请自行检查 " + dir_ + "/proj 并决定是否撤销")) << r.dump();
  EXPECT_EQ(r.value("files_touched", false), true) << r.dump();
  EXPECT_EQ(Status(id), "failed");
}

// Two runs in one folder at the same time: neither can tell which of the
// folder's changes are its own, so neither claims any.
TEST_F(SettleE2E, TwoRunsInOneFolderAtOnceClaimNoChanges) {
  Grant({"read", "write", "exec"});
  // Two stand-in kinds on the search path; each task has tried the other.
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directories(bin);
  for (const char* p : {"claude", "codex"}) {
    std::filesystem::create_symlink(std::string(VT_FAKE_RUNTIMES_DIR) + "/" + p, bin + "/" + p);
  }
  // The claude run writes a file; the codex run beside it only reads.
  UseRuntime("PATH=" + bin + ":/usr/bin:/bin VT_FAKE_SCENARIO_CLAUDE=" +
             Scenario("a", Json::array({Json{{"sleep", 3}}, ChannelWrites({{"a.txt", "x\n"}})})) +
             " VT_FAKE_SCENARIO_CODEX=" + Scenario("b", Json::array({Json{{"sleep", 3}}})));
  auto seed = [&](const std::string& text, const std::string& tried) {
    Json t = Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks",
                   Json{{"text", text}, {"tried_runtimes", Json::array({tried})}});
    return t.value("id", std::string());
  };
  // One task first, alone: the exec gate's kept copy of the program is made
  // once, and two runs that both make it at the same moment can trip over
  // each other.
  // It changes nothing, and says what its result becomes.
  const std::string first = seed("先看一眼", "claude");
  const e2e::Outcome alone = RunOnce("--once");
  ASSERT_EQ(alone.code, 0);
  ASSERT_FALSE(Result(first).empty());
  EXPECT_THAT(alone.out, HasSubstr("  ⓘ 未改动任何文件——这会作为一条「待你回应」的答复回到 Feed，而不是「已完成」"))
      << alone.out;
  const std::string a = seed("记一行 a", "codex");
  const std::string b = seed("看一眼 a", "claude");
  e2e::Outcome o = RunOnce("--once --max-parallel 2");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // Both runs' first turns overlapped (the reading one may take more).
  EXPECT_GE(Count(o.out, "这一趟与本机另一条命令在同一个工作目录里重叠跑过，「动没动文件」这件事这一趟说不清"), 2u)
      << o.out;
  // The writer claims neither its own file nor any other.
  const Json r = Result(a);
  EXPECT_EQ(r.value("ran_runtime", ""), "claude") << o.out;
  EXPECT_TRUE(r.value("changes", Json()).is_null()) << r.dump();
  EXPECT_FALSE(r.contains("files_touched")) << r.dump();
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/a.txt"), "x\n");
  EXPECT_FALSE(Result(b).empty()) << o.out;
}

// When git stops answering mid-task the set has no line diffs: the live
// diff still posts it (it says why), a failed post is told once, and the
// final set lists the files the folder comparison found.
TEST_F(SettleE2E, WithoutLineDiffsTheFolderComparisonListsTheFiles) {
  GitInit();
  Grant({"read", "write", "exec"});
  const Json steps = Json::array({WriteFile("hello.txt", "hello\n"), Json{{"sh", "rm -rf .git/objects"}},
                                  Json{{"sleep", 11}}});
  UseRuntime("VT_FAKE_SCENARIO=" + Scenario("nogit", steps));
  const std::string id = Seed("写一个 hello.txt");
  const std::string changes = std::string("/api/workspaces/") + kWs + "/commands/" + id + "/changes";
  Script("POST", changes,
         Json::array({Json{{"action", "respond"}, {"status", 503}, {"body", Json{{"error", "网关忙"}}}},
                      Json{{"action", "respond"}, {"status", 503}, {"body", Json{{"error", "网关忙"}}}}}));
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Count(o.out, "  ⚠️ 实时 diff 没送到手机上（不影响执行）: "), 1u) << o.out;
  bool posted_unavailable = false;
  for (const Json& r : Requests()) {
    if (r.value("method", "") == "POST" && r.value("path", "") == changes &&
        r.value("body", "").find("git diff 跑不起来") != std::string::npos) {
      posted_unavailable = true;
    }
  }
  EXPECT_TRUE(posted_unavailable) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⓘ 算不出逐行改动，但按执行前后的目录对比列出了 1 个文件")) << o.out;
  EXPECT_THAT(o.out, HasSubstr("  ⓘ git diff 跑不起来，算不出逐行改动")) << o.out;
  const Json r = Result(id);
  EXPECT_EQ(r["changes"].value("unavailable", ""), "git diff 跑不起来，算不出逐行改动") << r.dump();
  ASSERT_TRUE(r["changes"]["files"].is_array()) << r.dump();
  ASSERT_EQ(r["changes"]["files"].size(), 1u) << r.dump();
  EXPECT_EQ(r["changes"]["files"][0].value("path", ""), "hello.txt");
  EXPECT_EQ(r["changes"]["files"][0].value("hash", ""), kHelloHash);
}

// More changed files than a list holds: the set says it was cut, and so
// does the terminal.
TEST_F(SettleE2E, ACutChangeListSaysSo) {
  Grant({"read", "write", "exec"});
  UseRuntime("VT_FAKE_SCENARIO=" +
             Scenario("many", Json::array({Json{{"sh", "for i in $(seq 1 45); do echo $i > note$i.txt; done"}}})));
  const std::string id = Seed("每个编号写一份笔记");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const Json r = Result(id);
  EXPECT_EQ(r["changes"].value("truncated", false), true) << r.dump();
  EXPECT_EQ(r["changes"].value("artifacts_truncated", false), true) << r.dump();
  EXPECT_THAT(o.out, HasSubstr("     …改动太多，清单只列了这 40 个文件，其余的没有列出")) << o.out;
}

}  // namespace
