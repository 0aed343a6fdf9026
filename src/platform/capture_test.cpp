#include "platform/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

std::string Note(std::uint64_t dropped) { return "[cut " + std::to_string(dropped) + "]"; }

TEST(BoundedCapture, KeepsHeadAndTailAtLineEdgesWithANote) {
  struct Case {
    std::size_t head, tail;
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      // Within the bound: everything, unchanged.
      {8, 8, {"ab\n", "cd", "\nef"}, "ab\ncd\nef"},
      {4, 4, {"12345678"}, "12345678"},
      // Over it: whole lines of the head and of the tail, the note between.
      {6, 6, {"aa\nbb\ncc\ndd\nee\nff\n"}, "aa\nbb\n[cut 6]\nee\nff\n"},
      {6, 6, {"aa\n", "bb\n", "cc\n", "dd\n", "ee\n", "ff\n"}, "aa\nbb\n[cut 6]\nee\nff\n"},
      {5, 5, {"aa\nbbbbbbbbbb\ncc\n"}, "aa\n[cut 11]\ncc\n"},
      // A head or tail without a line end is kept whole.
      {4, 4, {"xxxxxxxxxxxx"}, "xxxx\n[cut 4]\nxxxx"},
      // The ring wraps over many small appends.
      {2, 4, {"1\n", "2\n", "3\n", "4\n", "5\n", "6\n"}, "1\n[cut 6]\n5\n6\n"},
      // No tail at all.
      {3, 0, {"ab\ncd\n"}, "ab\n[cut 3]\n"},
  };
  for (const auto& c : cases) {
    BoundedCapture cap(c.head, c.tail);
    std::size_t total = 0;
    for (const auto& ch : c.chunks) {
      cap.Append(ch);
      total += ch.size();
    }
    EXPECT_EQ(cap.total(), total);
    EXPECT_EQ(cap.Text(Note), c.want) << c.want;
  }
}

TEST(BoundedCapture, MemoryStaysWithinTheBound) {
  BoundedCapture cap(1024, 1024);
  const std::string line(99, 'y');
  for (int i = 0; i < 200000; ++i) {
    cap.Append(line);
    cap.Append("\n");
  }
  EXPECT_EQ(cap.total(), 200000u * 100u);
  EXPECT_TRUE(cap.cut());
  std::string text = cap.Text(Note);
  EXPECT_LE(text.size(), 2048u + 32u);
  EXPECT_NE(text.find("[cut "), std::string::npos);
  cap.Clear();
  EXPECT_EQ(cap.total(), 0u);
  EXPECT_EQ(cap.Text(Note), "");
}

}  // namespace
}  // namespace platform
