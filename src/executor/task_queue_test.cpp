/*
 * Checks the decoder and the size limit on values built in memory, with no gateway involved. The
 * cases separate three results: a bad record beside good ones, an answer unusable as a whole, and
 * an empty queue.
 */
#include "executor/task_queue.h"

#include <gtest/gtest.h>

namespace executor {
namespace {

TEST(DecodePending, MalformedRecordsAreSetAsideWithTheirReason) {
  auto parsed = base::ParseJson(R"({"commands":[
    {"id":"good-1","text":"写 README","status":"pending"},
    {"id":"bad-types","text":"x","attempts":"many"},
    {"text":"no id"},
    {"id":"../../etc","text":"unsafe"},
    {"id":"has space","text":"unsafe"},
    42
  ]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  (*parsed)["commands"].push_back(base::Json{{"id", "good-2"}, {"text", "\xff invalid byte"}});
  // The record with the invalid byte was pushed into the parsed value, so that byte never had to
  // pass through JSON text.
  PendingQueue q = DecodePending(*parsed);
  EXPECT_FALSE(q.error);
  ASSERT_EQ(q.tasks.size(), 2u);
  EXPECT_EQ(q.tasks[0].id, "good-1");
  EXPECT_EQ(q.tasks[1].id, "good-2");
  // Rejections keep the input order: wrong type, no id, two refused ids, then the bare number.
  ASSERT_EQ(q.rejected.size(), 5u);
  EXPECT_EQ(q.rejected[0].id, "bad-types");
  EXPECT_NE(q.rejected[0].why.find("attempts"), std::string::npos);
  EXPECT_EQ(q.rejected[1].why, "记录没有 id");
  EXPECT_EQ(q.rejected[2].id, "../../etc");
  EXPECT_EQ(q.rejected[4].why, "记录不是 JSON 对象");
}

TEST(DecodePending, AnswersThatAreNotAList) {
  EXPECT_TRUE(DecodePending(*base::ParseJson("[]")).error);
  EXPECT_TRUE(DecodePending(*base::ParseJson(R"({"commands":"x"})")).error);
  PendingQueue none = DecodePending(*base::ParseJson(R"({"commands":null})"));
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.tasks.empty());
}

TEST(TaskTextRefusal, SizeLimit) {
  vocab::CommandPayload t;
  t.text = std::string(kMaxTaskTextBytes, 'a');
  EXPECT_EQ(TaskTextRefusal(t), "");
  // One byte over: 2097153 / 1048576 still prints as 2.0.
  t.follow_ups = {"b"};
  std::string why = TaskTextRefusal(t);
  EXPECT_EQ(why.rfind("task_too_large: 任务正文有 2.0 MB", 0), 0u);
}

}  // namespace
}  // namespace executor
