/*
 * Checks text clipping, the reading of runtime command words and the JSON of progress items on
 * literal inputs.
 */
#include "vocab/text_clip.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vocab/progress_item.h"
#include "vocab/runtime_words.h"

namespace vocab {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TextClip, OneLine) {
  EXPECT_EQ(OneLine("  a\n\tb   c \r\n", 300), "a b c");
  EXPECT_EQ(OneLine("一二三四", 4), "一二三四");
  // Five characters against a limit of 4 keep four and gain the note, so the result is longer than
  // the limit.
  EXPECT_EQ(OneLine("一二三四五", 4), "一二三四…（截断，完整内容在那条任务的结果里）");
  EXPECT_EQ(OneLine("a\u3000b", 10), "a b");
}

TEST(TextClip, ClipKeepsTheTail) {
  std::string exact = Repeat("字", 4000);
  EXPECT_EQ(Clip(exact), exact);
  // Of 4005 characters the first five are dropped. They differ from the rest, so keeping the wrong
  // end would show.
  std::string longer = Repeat("头", 5) + exact;
  EXPECT_EQ(Clip(longer), "…（前面 5 字是执行过程，已省略；下面是完整结论）\n" + exact);
}

TEST(RuntimeWords, SingleKindAndSplit) {
  EXPECT_EQ(SingleRuntimeKind("claude"), "claude");
  EXPECT_EQ(SingleRuntimeKind(" claude "), "claude");
  // Two kinds in one text give an empty answer, not the first of them.
  EXPECT_EQ(SingleRuntimeKind("claude,codex"), "");
  EXPECT_EQ(SingleRuntimeKind(""), "");
  RuntimeCommand c = SplitRuntime("  claude  --model  x ");
  EXPECT_EQ(c.program, "claude");
  EXPECT_EQ(c.args, (std::vector<std::string>{"--model", "x"}));
  EXPECT_EQ(SplitRuntime(" \t ").program, "");
}

}  // namespace
}  // namespace vocab


namespace vocab {
namespace {

TEST(ProgressItem, OmitsEmptyKindAndDetail) {
  EXPECT_EQ(base::WriteJson(ToJson(ProgressItem{"", "读文件", ""})), R"({"action":"读文件"})");
  EXPECT_EQ(base::WriteJson(ToJson(ProgressItem{"tool", "a", "b"})), R"({"kind":"tool","action":"a","detail":"b"})");
}

}  // namespace
}  // namespace vocab
