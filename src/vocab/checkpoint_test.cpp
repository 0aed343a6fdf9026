/*
 * Pins the exact wording of the resume preamble and the exact JSON text of a checkpoint. Preambles
 * are compared with literal Chinese strings, so a change of wording in checkpoint.cpp has to be
 * repeated here.
 */
#include "vocab/checkpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vocab {
namespace {

// The closing instructions do not depend on the checkpoint's content, so both preamble tests share
// them.
constexpr const char* kTail =
    "\n请**接着做**：\n"
    "  1. 先核对上面这些改动是不是完整、是不是做对了；\n"
    "  2. 已经做完并且做对的部分不要从头重做；\n"
    "  3. 半途而废的部分要收拾干净再往下走。\n"
    "\n下面是用户最初的原话，任务本身没有变：\n\n";

TEST(Checkpoint, PreambleWithStepsOnly) {
  Checkpoint c;
  c.steps = {{"tool", "read a.go", {}}, {"tool", "edit a.go", {}}};
  EXPECT_EQ(c.Preamble(),
            std::string("【这条任务此前已经开始过，没有跑完就中断了。下面是上一趟留下的记录，**不是你要做的事**，是现场情况。】\n\n"
                        "上一趟做过这些：\n  · read a.go\n  · edit a.go\n") +
                kTail);
}

TEST(Checkpoint, PreambleTruncatedWithFilesAndRecoveries) {
  Checkpoint c;
  c.attempt = 2;
  c.truncated = true;
  c.total_steps = 30;
  // Ten steps, s0 to s9, against a total of 30 make the expected text speak of 20 steps not
  // listed.
  for (int i = 0; i < 10; ++i) c.steps.push_back({"k", std::string("s").append(std::to_string(i)), {}});
  c.files = {"a.txt"};
  std::string p = c.Preamble();
  EXPECT_TRUE(p.starts_with("【这条任务此前已经开始过，没有跑完就中断了（已经自动恢复 2 次）。"));
  EXPECT_NE(p.find("上一趟一共做了 30 步，这里只列**最后 10 步**（中间还有 20 步没列出来）：\n  · s0\n"), std::string::npos);
  EXPECT_NE(p.find("\n工作目录里这些文件**已经被上一趟改动过**（改到什么程度不知道，要你自己核对）：\n  · a.txt\n"),
            std::string::npos);
  EXPECT_TRUE(p.ends_with(kTail));
}

TEST(Checkpoint, EmptyHasNoPreamble) {
  Checkpoint c;
  // A nonzero attempt shows that only steps and files decide emptiness.
  c.attempt = 4;
  EXPECT_TRUE(c.Empty());
  EXPECT_EQ(c.Preamble(), "");
  EXPECT_TRUE(Empty(nullptr));
  EXPECT_EQ(Preamble(nullptr), "");
}

TEST(Checkpoint, JsonRoundTrip) {
  // One time ends in Z and the other in +08:00, so the round trip also checks that each offset is
  // kept.
  const std::string golden =
      R"({"task_id":"t1","attempt":1,"last_runtime":"codex","steps":[{"kind":"tool","action":"x","at":"2026-12-14T10:00:00Z"}],)"
      R"("files":["a"],"truncated":false,"total_steps":1,"last_real_at":"2026-12-14T10:00:01+08:00"})";
  Checkpoint c;
  ASSERT_TRUE(FromJson(*base::ParseJson(golden), &c).ok());
  EXPECT_EQ(c.steps.at(0).action, "x");
  ASSERT_TRUE(c.last_real_at);
  EXPECT_EQ(base::WriteJson(ToJson(c)), golden);
  EXPECT_EQ(base::WriteJson(ToJson(Checkpoint{})), R"({"task_id":"","attempt":0,"truncated":false,"total_steps":0})");
}

}  // namespace
}  // namespace vocab
