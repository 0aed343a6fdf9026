/*
 * Checks what a turn leaves in a project's memory folder: records, decisions and checkpoints, and
 * the memory section put back into a system text. The fixture sends puts through a fake whose
 * hooks a test can replace, so a test either captures the records handed over or lets them land in
 * one JSON file. That file store has no lock of its own, so a record lost between parallel savers
 * shows up as a count that is too low.
 */
#include "executor/memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/process_copy.h"
#include "tests/fakes/services/loop_services.h"
#include "front/test_env.h"

namespace executor {
namespace {

// Seven paths exceed the five that are listed: the evidence gives the total, 7, while the
// statement gives the remainder, 7 - 5 = 2.
TEST(ObservedDelivery, EvidenceAndStatement) {
  ObservedDelivery d{"SUCCESS", "claude", true, {"a", "b", "c", "d", "e", "f", "g"}};
  EXPECT_EQ(d.EvidenceRef(), "delivery_gate=SUCCESS; runtime=claude; files=a,b,c,d,e（共 7 个）");
  EXPECT_EQ(d.VerifiedStatement("t1"),
            "任务 t1 的交付经交付闸在盘上复验：裁决 SUCCESS，跑在 claude，观察到改动的文件：a、b、c、d、e（另有 2 个未列出）");
  // Five paths are the boundary: all are listed and the count suffix goes away.
  d.paths = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(d.EvidenceRef(), "delivery_gate=SUCCESS; runtime=claude; files=a,b,c,d,e");
  // Without a kind the runtime part is left out, and without paths the files part gives way to
  // files_touched, so the evidence still says that something changed.
  d.paths.clear();
  d.kind.clear();
  EXPECT_EQ(d.EvidenceRef(), "delivery_gate=SUCCESS; files_touched=true（改动清单这一趟算不出来）");
  EXPECT_TRUE(d.IndependentlyVerified());
  // An unset files_touched is read as false, so a SUCCESS verdict is not enough for independent
  // verification.
  d.files_touched.reset();
  EXPECT_FALSE(d.IndependentlyVerified());
}

TEST(ChangedPaths, Raw) {
  EXPECT_EQ(ChangedPathsRaw(R"({"files":[{"path":"a.md"},{"path":"b/c.txt"}]})"),
            (std::vector<std::string>{"a.md", "b/c.txt"}));
  // No bytes, bytes that are not JSON and a null list all give an empty result, not an error.
  EXPECT_TRUE(ChangedPathsRaw("").empty());
  EXPECT_TRUE(ChangedPathsRaw("not json").empty());
  EXPECT_TRUE(ChangedPathsRaw(R"({"files":null})").empty());
}

// A memory store kept as one JSON file of records, read and rewritten whole
// on every put, the way a store that loads, puts and saves behaves.
MemoryPutResult FileStorePut(const std::string& root, const std::vector<MemoryRecord>& recs) {
  std::string path = root + "/store.json";
  // Starting from an empty object lets the first put work before any file exists.
  base::Json all = base::Json::object();
  if (auto data = platform::ReadFile(path); data.ok()) all = *base::ParseJson(*data);
  // Records are keyed by id, so a repeated id overwrites the earlier statement and does not raise
  // the count.
  for (const auto& r : recs) all[r.ID] = r.Statement;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widen the window a lost update needs
  MemoryPutResult res;
  res.changed = true;
  // The atomic write keeps a reader from seeing half a file, but it cannot stop two savers that
  // read the same old content from overwriting each other. The lock the caller holds around the
  // put has to do that.
  res.save_error = platform::WriteFileAtomic(path, base::WriteJson(all));
  return res;
}

class MemoryTest : public ::testing::Test {
 protected:
  // The project folder is made here, while the memory folder beneath it is not.
  void SetUp() override {
    cfg.path = env.dir() + "/proj";
    std::filesystem::create_directories(cfg.path);
    memory.memory_put = FileStorePut;
  }
  fakes::FakeServices memory;
  front::testing::TempEnv env;
  front::Config cfg;
  std::ostringstream sink;
  // Declared after sink, which it writes to, so it is destroyed first.
  Printer out{sink};
};

// Six threads and two process copies each save 15 tasks with distinct ids into one folder, so (6 +
// 2) * 15 = 120 records must survive.
TEST_F(MemoryTest, ParallelSavesFromThreadsAndProcessesLoseNothing) {
  constexpr int kThreads = 6, kPerThread = 15, kProcs = 2;
  std::vector<std::unique_ptr<platform::ProcessCopy>> kids;
  // The copies start before this test's threads, so none is taken while one of those threads is in
  // the middle of a save.
  for (int p = 0; p < kProcs; ++p) {
    auto kid = platform::StartCopy([&, p](std::string&) {
      std::ostringstream s;
      Printer o(s);
      for (int i = 0; i < kPerThread; ++i) {
        SaveWorkspaceMemory(memory, cfg, o, "proc" + std::to_string(p) + "-" + std::to_string(i), "done", "ok", "",
                            ObservedDelivery{});
      }
      return true;
    });
    // Where a process cannot be copied the test is skipped rather than failed.
    if (!kid.ok() && kid.error().Is("unsupported")) GTEST_SKIP() << kid.error().message();
    ASSERT_TRUE(kid.ok()) << kid.error().message();
    kids.push_back(std::move(*kid));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        SaveWorkspaceMemory(memory, cfg, out, "t" + std::to_string(t) + "-" + std::to_string(i), "failed", "坏了", "boom",
                            ObservedDelivery{});
      }
    });
  }
  // Threads and copies must all have ended before the store is read, or the count could be taken
  // too early.
  for (auto& th : threads) th.join();
  for (auto& k : kids) {
    auto end = k->Wait();
    ASSERT_TRUE(end.ok()) << end.error().message();
    EXPECT_TRUE(end->status.ok()) << end->status.ToString();
  }
  base::Json all = *base::ParseJson(*platform::ReadFile(MemoryFolder(cfg.path) + "/store.json"));
  EXPECT_EQ(all.size(), static_cast<std::size_t>((kThreads + kProcs) * kPerThread));
  // With position 0, rfind returns 0 just when the statement begins with this text.
  EXPECT_EQ(all["task-t0-0"].get<std::string>().rfind("这条任务失败了（", 0), 0u);
}

TEST_F(MemoryTest, RecordsOfATurn) {
  std::vector<MemoryRecord> got;
  // The hook keeps the records of the latest put. Since got holds its old content when no put
  // happens, it is cleared before a later save is judged.
  memory.memory_put = [&](const std::string&, const std::vector<MemoryRecord>& r) {
    got = r;
    return MemoryPutResult{};
  };
  // A SUCCESS verdict with touched files gives two records: the plain fact about the task and a
  // verified fact whose two times are equal.
  SaveWorkspaceMemory(memory, cfg, out, "t1", "done", "写好了", "", ObservedDelivery{"SUCCESS", "codex", true, {"a.md"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "task-t1");
  EXPECT_EQ(got[0].Type, "FACT");
  EXPECT_EQ(got[0].Statement, "这条任务完成了：写好了");
  EXPECT_EQ(got[0].SourceID, "runtime:codex");
  EXPECT_EQ(got[0].Authority, "main_agent_independent_verification");
  EXPECT_EQ(got[1].Type, "VERIFIED_FACT");
  EXPECT_TRUE(got[1].VerifiedAt == got[1].CreatedAt);
  got.clear();
  // The verdict is still SUCCESS, but with files_touched unset the verified fact is left out and
  // one record remains.
  SaveWorkspaceMemory(memory, cfg, out, "t1", "done", "写好了", "", ObservedDelivery{"SUCCESS", "codex", std::nullopt, {}});
  EXPECT_EQ(got.size(), 1u);
  got.clear();
  // A runtime that was unavailable says nothing about the task itself, so no record is stored.
  SaveWorkspaceMemory(memory, cfg, out, "t1", "runtime_unavailable", "", "", {});
  EXPECT_TRUE(got.empty());
  SaveRuntimeSwitchDecision(memory, cfg, out, "t1", "claude", "额度用完");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "runtime-switch-t1-claude");
  EXPECT_EQ(got[0].Statement, "任务 t1 不再交给 claude 跑，已交还队列换一家（额度用完）");

  // A store that could not be read whole must lead to a printed warning that carries the load
  // error.
  memory.memory_put = [](const std::string&, const std::vector<MemoryRecord>&) {
    MemoryPutResult r;
    r.load_error = base::Error::New("facts.json 读不了");
    return r;
  };
  SaveWorkspaceMemory(memory, cfg, out, "t2", "done", "x", "", {});
  EXPECT_NE(sink.str().find("记忆库没读全，这一条不写了（不拿半本盖掉整本）: facts.json 读不了"), std::string::npos);
}

TEST_F(MemoryTest, CheckpointFileAndInjection) {
  // The reason ends up in next_action, and the changed path becomes the first artifact.
  SaveWorkspaceCheckpoint(memory, cfg, out, "t9", "executor_shutdown", R"({"files":[{"path":"x.md"}]})");
  auto data = platform::ReadFile(CheckpointFilePath(MemoryFolder(cfg.path), "t9"));
  ASSERT_TRUE(data.ok());
  base::Json cp = *base::ParseJson(*data);
  EXPECT_EQ(cp["phase"], "recovering");
  EXPECT_EQ(cp["artifacts"][0], "x.md");
  EXPECT_EQ(cp["next_action"], "已交还队列，下一趟续跑（executor_shutdown）");
  // Masking with perms::all keeps the nine permission bits, so this compares with exactly 0600.
  EXPECT_EQ(std::filesystem::status(CheckpointFilePath(MemoryFolder(cfg.path), "t9")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The task id becomes a file name, so one that climbs out of the folder and one that is blank
  // must both give no path.
  MemoryCheckpoint bad;
  bad.TaskID = "../escape";
  EXPECT_FALSE(WriteWorkspaceCheckpoint(memory, cfg, out, bad));
  bad.TaskID = " ";
  EXPECT_FALSE(WriteWorkspaceCheckpoint(memory, cfg, out, bad));

  EXPECT_EQ(InjectWorkspaceMemory(memory, cfg.path, "ctx"), "ctx");  // no reader wired
  // The middle list, decisions, is empty, and the expected text has no heading for it.
  memory.memory_context = [](const std::string&) -> base::Result<MemorySections> {
    return MemorySections{{"测试在 CI 上能过"}, {}, {"别用 npm ci"}};
  };
  EXPECT_EQ(InjectWorkspaceMemory(memory, cfg.path, "ctx"),
            "ctx\n\n【工作区记忆（压缩上下文，不是聊天历史）】\n已验证事实：\n- 测试在 CI 上能过\n"
            "已证明失败的路径（别再试）：\n- 别用 npm ci\n");
  // A store that answers with three empty lists leaves the text as it was, without even the
  // section title.
  memory.memory_context = [](const std::string&) -> base::Result<MemorySections> { return MemorySections{}; };
  EXPECT_EQ(InjectWorkspaceMemory(memory, cfg.path, "ctx"), "ctx");
}

}  // namespace
}  // namespace executor
