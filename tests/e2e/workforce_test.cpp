// The task and approval commands of the shipped program against the
// fake-gateway program, while a real `vantrel run` carries the tasks through
// a stand-in Runtime: a task sent, followed live to its result, its change
// set, and the card it waits on approved from the command line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "executor_fixture.h"

namespace {

using e2e::Json;
using ::testing::HasSubstr;

class WorkforceE2E : public e2e::ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
    extra_env_ = "MARROWBAY_OS_BOUNDARY=off MARROWBAY_RUNTIME=" VT_FAKE_RUNTIMES_DIR
                 "/claude MARROWBAY_TOOL_CHANNEL_PROBE=off VT_FAKE_RECORD=" +
                 dir_ + "/runtime.jsonl ";
  }
  // `vantrel <words>` to its end, with the workspace's settings.
  e2e::Outcome Vtrl(const std::string& words, const std::string& tag = "cmd") {
    const std::string out = dir_ + "/" + tag + ".out", err = dir_ + "/" + tag + ".err";
    const std::string cmd = e2e::EmptyEnvCommand(dir_) + Env() + " " + program_ + " " + words + " >" + out + " 2>" + err;
    e2e::Outcome o;
    o.code = e2e::RunShell(cmd);
    o.out = e2e::ReadFile(out);
    o.err = e2e::ReadFile(err);
    return o;
  }
};

TEST_F(WorkforceE2E, SendWatchApproveAndDiffATaskCarriedByARealRun) {
  // Read and write granted; the Runtime's shell runs python3, which needs
  // exec: the turn waits on a card that the command line approves.
  Grant({"read", "write"});
  const std::string scenario = dir_ + "/gate.json";
  std::ofstream(scenario) << Json{{"base", "ok"},
                                  {"before", Json::array({Json{{"sh", "python3 -c \"open('gate.txt','w').write('ran')\""}}})}}
                                 .dump();
  extra_env_ += "VT_FAKE_SCENARIO=" + scenario;

  e2e::Outcome sent = Vtrl("task run 写一个 gate.txt");
  ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sent.out, m, std::regex("已排队 ([0-9a-f-]{8})"))) << sent.out;
  const std::string id = m[1];

  StartProgram("--interval 1s");
  e2e::Outcome watched;
  std::thread watcher([&] { watched = Vtrl("task watch " + id, "watch"); });

  // The card shows on the feed; approving it lets the turn go on.
  std::string card;
  ASSERT_TRUE(WaitFor(
      [&] {
        e2e::Outcome l = Vtrl("approval list --json", "approvals");
        Json doc = Json::parse(l.out, nullptr, false);
        if (!doc.is_object() || doc["approvals"].empty()) return false;
        card = doc["approvals"][0].value("id", "");
        return doc["approvals"][0].value("category", "") == "permission";
      },
      std::chrono::seconds(90)));
  e2e::Outcome approved = Vtrl("approval approve " + card.substr(0, 12));
  ASSERT_EQ(approved.code, 0) << approved.out << approved.err;
  EXPECT_THAT(approved.out, HasSubstr("已批准 授权 exec"));

  watcher.join();
  ASSERT_EQ(watched.code, 0) << watched.out << watched.err;
  EXPECT_THAT(watched.out, HasSubstr(id + "  写一个 gate.txt\n"));
  EXPECT_THAT(watched.out, HasSubstr("\n收场：done\n"));
  EXPECT_TRUE(std::regex_search(watched.out, std::regex("\n  \\d\\d:\\d\\d:\\d\\d  \\S+ +\\S"))) << watched.out;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/gate.txt"), "ran");

  e2e::Outcome diff = Vtrl("task diff " + id);
  ASSERT_EQ(diff.code, 0) << diff.err;
  EXPECT_THAT(diff.out, HasSubstr("gate.txt  (+"));
  e2e::Outcome result = Vtrl("task result " + id + " --json");
  ASSERT_EQ(result.code, 0) << result.err;
  Json doc = Json::parse(result.out, nullptr, false);
  EXPECT_EQ(doc.value("status", ""), "done") << result.out;
  EXPECT_EQ(doc.value("machine", ""), "e2e");
  EXPECT_EQ(StopProgram(), 0);
}

// Texts from the gateway reach the terminal with their control sequences
// neutralised; a bad prefix is an error with exit code 1.
TEST_F(WorkforceE2E, GatewayTextIsNeutralisedAndBadIdsFail) {
  Admin("POST", std::string("/__fake/workspaces/") + e2e::kWs + "/tasks",
        Json{{"id", "evil-1"}, {"text", "clear\x1b]0;pwned\x07 \x1b[2J done"}, {"summary", "\x1b[31mred"},
             {"status", "done"}});
  for (const std::string words : {"task list", "task result evil", "task status evil-1"}) {
    e2e::Outcome o = Vtrl(words);
    ASSERT_EQ(o.code, 0) << words << o.err;
    EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << words << ": " << o.out;
    EXPECT_EQ(o.out.find('\x07'), std::string::npos) << words;
  }
  e2e::Outcome none = Vtrl("task result nothing-like-it");
  EXPECT_EQ(none.code, 1);
  EXPECT_THAT(none.err, HasSubstr("错误: 没有 id 以 \"nothing-like-it\" 开头的任务"));
  e2e::Outcome login = Vtrl("logout");
  EXPECT_EQ(login.code, 0);
  EXPECT_THAT(login.out, HasSubstr(dir_ + "/state"));
}

}  // namespace
