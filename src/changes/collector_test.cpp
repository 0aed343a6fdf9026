#include "changes/collector.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "changes/test_util_test.h"
#include "gateway/test_util.h"

namespace changes {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Posted {
  std::mutex mu;
  std::vector<ActivityEvent> events;
  PostFn Fn() {
    return [this](int64_t, const std::vector<ActivityEvent>& b) {
      std::lock_guard<std::mutex> l(mu);
      events.insert(events.end(), b.begin(), b.end());
      return base::Error();
    };
  }
};

struct CollectorTest : ::testing::Test {
  testing::Scratch s;
  std::string w = s.Path("w");
  Posted posted;
  std::ostringstream out;
  CollectorOptions Opts() {
    CollectorOptions o;
    o.sink.out = &out;
    o.sink.flush_wait = 10s;
    o.credential_root = [this](const std::string& p) { return p.rfind(s.Path("home/.ssh"), 0) == 0; };
    return o;
  }
  void SetUp() override { fs::create_directories(w); }
};

TEST_F(CollectorTest, CloseReportsWritesThatNeverGotAResult) {
  ActivityCollector c(posted.Fn(), "t1", 0, w, StampTable{}, "claude", TaskBaseline(), Opts());
  c.ObserveLine(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w1","name":"Write","input":{"file_path":")" +
                w + R"(/a.txt"}},{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"sleep 100"}}]}})");
  c.Close();
  std::lock_guard<std::mutex> l(posted.mu);
  ASSERT_EQ(posted.events.size(), 2u);  // the command start, then the unknown write
  EXPECT_EQ(posted.events[0].kind, "COMMAND");
  EXPECT_EQ(posted.events[1].kind, "CREATE");
  EXPECT_EQ(posted.events[1].path, "a.txt");
  EXPECT_EQ(posted.events[1].outcome, "unknown");
  EXPECT_EQ(posted.events[1].ref, "w1");
  EXPECT_NE(posted.events[1].note.find("没有等到结果"), std::string::npos);
  EXPECT_EQ(c.ToolCalls(), 1);  // the unknown write counts as a tool call
}

TEST_F(CollectorTest, ActorWritesCompletenessAndObservability) {
  ActivityCollector claude(nullptr, "t1", 0, w, StampTable{}, "Claude", TaskBaseline(), Opts());
  EXPECT_TRUE(claude.ActorWrites().second);
  EXPECT_TRUE(ToolCallsObservable(true, &claude));
  EXPECT_FALSE(ToolCallsObservable(false, &claude));
  ActivityCollector gemini(nullptr, "t1", 0, w, StampTable{}, "gemini", TaskBaseline(), Opts());
  EXPECT_FALSE(ToolCallsObservable(true, &gemini));
  EXPECT_FALSE(ToolCallsObservable(true, nullptr));
  gemini.NoteToolJournal(toolchannel::ParseToolJournal(R"({"tool":"exec","command":"ls","ok":true})"));
  EXPECT_FALSE(gemini.ActorWrites().second);
  gemini.NoteToolJournal(toolchannel::ParseToolJournal(R"({"tool":"write","path":"src/a.go","ok":true})"));
  auto [paths, complete] = gemini.ActorWrites();
  EXPECT_TRUE(complete);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a.go"}));
  gemini.SeedTouched({"seeded.txt"});
  EXPECT_EQ(gemini.ActorWrites().first.size(), 2u);
}

// The journal drained one entry at a time gives the events and the writes
// that the same lines give as a list.
TEST_F(CollectorTest, ToolJournalTakenEntryByEntryAsAList) {
  const std::string text =
      R"({"ts":"2026-01-02T03:04:05Z","tool":"write","path":"src/a.go","after":{"sha256":"aa","size":1},"ok":true})"
      "\n"
      R"({"tool":"edit","path":"src/b.go","before":{"sha256":"bb","size":2},"ok":false,"err":"x"})"
      "\nnot json\n"
      R"({"tool":"exec","command":"go test ./...","exit_code":1,"ok":false})"
      "\n"
      R"({"tool":"exec","kind":"service_start","command":"npm run dev","name":"dev","pid":7,"log":"/tmp/l","ok":true})"
      "\n";
  auto journal = toolchannel::NewToolJournalIn(s.Path("gate"));
  ASSERT_EQ(journal->Reason(), "");
  testing::Write(journal->path(), text);
  Posted listed;
  auto dump = [](Posted& p) {
    std::lock_guard<std::mutex> l(p.mu);
    std::string out;
    for (const auto& e : p.events) out += e.kind + " " + e.path + " " + e.outcome + " " + e.note + " " + e.detail + "\n";
    return out;
  };
  ActivityCollector each(posted.Fn(), "t1", 0, w, StampTable{}, "gemini", TaskBaseline(), Opts());
  ActivityCollector list(listed.Fn(), "t1", 0, w, StampTable{}, "gemini", TaskBaseline(), Opts());
  each.NoteToolJournal(*journal);
  each.NoteToolJournal(*journal);  // nothing new
  list.NoteToolJournal(toolchannel::ParseToolJournal(text));
  EXPECT_EQ(each.ActorWrites(), list.ActorWrites());
  each.Close();
  list.Close();
  const std::string got = dump(posted);
  EXPECT_EQ(got, dump(listed));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4) << got;
  journal->Close();
}

// A Runtime's stream can name any path in a file change; only files inside
// the workspace (or declared system trees) are read for the diff, never a
// credential folder, and links do not lead out.
TEST_F(CollectorTest, PatchDiffsReadOnlyInsideTheScope) {
  testing::Write(s.Path("home/.ssh/id_ed25519"), "PRIVATE KEY MATERIAL\n");
  testing::Write(s.Path("outside/notes.txt"), "outside secret\n");
  fs::create_symlink(s.Path("outside/notes.txt"), w + "/link.txt");
  testing::Write(w + "/in.txt", "inside line\n");
  ActivityCollector c(posted.Fn(), "t1", 0, w, StampTable{}, "codex", TaskBaseline(), Opts());
  std::vector<std::string> paths = {s.Path("home/.ssh/id_ed25519"), s.Path("outside/notes.txt"), "link.txt",
                                    "../outside/notes.txt", w + "/in.txt"};
  base::Json changes = base::Json::array();
  for (const auto& p : paths) changes.push_back({{"path", p}, {"kind", "add"}});
  for (std::string phase : {"started", "completed"}) {
    base::Json line = {{"type", "item." + phase},
                       {"item", {{"id", "p1"}, {"type", "file_change"}, {"status", "completed"}, {"changes", changes}}}};
    c.ObserveLine(base::WriteJson(line));
  }
  c.Close();
  std::lock_guard<std::mutex> l(posted.mu);
  ASSERT_EQ(posted.events.size(), 10u);
  for (std::size_t i = 5; i < 10; ++i) {
    const auto& d = posted.events[i].detail;
    EXPECT_EQ(d.find("PRIVATE KEY"), std::string::npos) << d;
    EXPECT_EQ(d.find("outside secret"), std::string::npos) << d;
    EXPECT_EQ(d.find("\"after\"") != std::string::npos, i == 9) << d;
  }
  EXPECT_NE(posted.events[9].detail.find("+inside line"), std::string::npos);
  EXPECT_EQ(posted.events[9].path, "in.txt");
  EXPECT_EQ(posted.events[5].path, s.Path("home/.ssh/id_ed25519"));  // outside: absolute

  // Declared system trees may be read; a credential folder never.
  CollectorOptions o = Opts();
  o.scope = vocab::NewScopeWith(w, "t1", {}, {s.Path("outside"), s.Path("home")});
  ActivityCollector sys(nullptr, "t1", 0, w, StampTable{}, "codex", TaskBaseline(), o);
  EXPECT_TRUE(sys.reader().read_current(s.Path("outside/notes.txt")).has_value());
  EXPECT_FALSE(sys.reader().read_current(s.Path("home/.ssh/id_ed25519")).has_value());
}

TEST_F(CollectorTest, WatcherOverflowReachesTheDroppedCount) {
  CollectorOptions o = Opts();
  ActivityCollector c(posted.Fn(), "t1", 0, w, StampTable{}, "gemini", TaskBaseline(), o);
  for (int i = 0; i < 230; ++i) testing::Write(w + "/f" + std::to_string(i), "x");
  c.PollFS();
  c.NoteDiff(nullptr);
  c.VerifyDiff("");
  c.Close();
  EXPECT_GE(c.sink().Evidence().dropped, 30);
  EXPECT_NE(out.str().find("这一趟有 30 条动作没进清单"), std::string::npos);
  std::lock_guard<std::mutex> l(posted.mu);
  ASSERT_GE(posted.events.size(), 203u);
  EXPECT_EQ(posted.events[200].kind, "DIFF");
  EXPECT_EQ(posted.events[201].detail, "核对这条任务的改动清单与磁盘是否一致");
  EXPECT_EQ(posted.events[202].outcome, "ok");
}

TEST_F(CollectorTest, OverlapSwitchesToToolEvidenceOnly) {
  CollectorOptions o = Opts();
  o.overlapped = [] { return true; };
  ActivityCollector c(posted.Fn(), "t1", 0, w, StampTable{}, "gemini", TaskBaseline(), o);
  testing::Write(w + "/new.txt", "x");
  c.PollFS();
  c.Close();
  EXPECT_EQ(c.sink().Evidence().degraded, kOverlappedNote);
  EXPECT_EQ(c.sink().Evidence().dropped, 1);
}

class PriorWritesTest : public gateway::testing::GatewayTest {
 protected:
  std::string Seed() {
    auto id = gw.SeedTask(gateway::testing::kWs, fakes::Json{{"text", "x"}});
    EXPECT_TRUE(id.ok());
    return *id;
  }
  void Post(const std::string& id, int attempt, std::vector<ActivityEvent> evs) {
    ASSERT_FALSE(PostActivity(*client, gateway::Ctx{}, id, attempt, 0, evs));
  }
  static ActivityEvent Ev(std::string k, std::string path, std::string to, std::string outcome) {
    ActivityEvent e;
    e.kind = std::move(k);
    e.path = std::move(path);
    e.to_path = std::move(to);
    e.outcome = std::move(outcome);
    e.evidence = "tool_call";
    return e;
  }
};

TEST_F(PriorWritesTest, EarlierAttemptsSeedTheirWrites) {
  std::string id = Seed();
  Post(id, 0, {Ev("RENAME", "a", "b", "ok"), Ev("DELETE", "c", "", "denied"), Ev("READ", "r", "", "")});
  Post(id, 1, {Ev("MODIFY", "m", "", ""), Ev("SAVE", "s", "", "failed")});
  EXPECT_TRUE(PriorAttemptWrites({}, client.get(), id, 0).paths.empty());
  EXPECT_TRUE(RequestsTo("GET", "/activity").empty());  // a first attempt asks nothing
  PriorWrites w = PriorAttemptWrites({}, client.get(), id, 2);
  EXPECT_EQ(w.paths, (std::vector<std::string>{"a", "b", "m"}));
  EXPECT_EQ(w.failure, "");

  std::string ws = std::string("/api/workspaces/") + gateway::testing::kWs;
  gw.Script("GET", ws + "/commands/" + id + "/activity", {fakes::Answer::Error(500, "boom")});
  w = PriorAttemptWrites({}, client.get(), id, 2);
  EXPECT_EQ(w.paths, (std::vector<std::string>{"m"}));
  EXPECT_NE(w.failure.find("这条任务之前跑过 2 趟，其中 1 趟的写入记录没读到（"), std::string::npos) << w.failure;
  EXPECT_EQ(w.failure.find("链路这一刻不通"), std::string::npos);

  gw.ClearScripts();
  gw.Script("GET", ws + "/commands/" + id + "/activity", std::vector<fakes::Answer>(200, fakes::Answer::Close()));
  w = PriorAttemptWrites({}, client.get(), id, 3);
  EXPECT_NE(w.failure.find("其中 3 趟的写入记录没读到"), std::string::npos) << w.failure;
  EXPECT_NE(w.failure.find("；链路这一刻不通，剩下几趟就没再问"), std::string::npos);

  gw.ClearScripts();
  std::vector<std::string> notes;
  testing::Scratch dir;
  ActivityCollector col(nullptr, id, 2, dir.dir(), StampTable{}, "gemini", TaskBaseline());
  gw.Script("GET", ws + "/commands/" + id + "/activity", {fakes::Answer::Error(404, "gone")});
  SeedPriorAttemptWrites({}, client.get(), &col,
                         [&](std::string_view k, std::string_view t, std::string_view d) {
                           notes.push_back(std::string(k) + "|" + std::string(t) + "|" + std::string(d));
                         },
                         id, 2);
  EXPECT_EQ(col.ActorWrites().first, (std::vector<std::string>{"m"}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("diff|上几趟写了什么没问到"), std::string::npos);
  EXPECT_NE(notes[0].find("vantrel task diff " + id.substr(0, 8) + " 就准了。原因：这条任务之前跑过 2 趟"),
            std::string::npos);
}

}  // namespace
}  // namespace changes
