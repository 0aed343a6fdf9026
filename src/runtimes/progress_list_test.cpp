#include "runtimes/progress_list.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace runtimes {
namespace {

std::string Kinds(const ProgressList& l) {
  std::string s;
  for (const auto& it : l) s += it.kind + "," + it.action + "," + it.detail + ";";
  return s;
}

TEST(ProgressList, ClearedListGivesEmptyItemsWithTheirRoom) {
  ProgressList l;
  l.Add("read", "读 a-long-enough-name-to-leave-the-short-buffer.txt", std::string(500, 'd'));
  l.Add("think", "x", "");
  const std::size_t room = l[0].detail.capacity();
  l.Clear();
  EXPECT_TRUE(l.empty());
  ProgressList::Item& again = l.Add();
  EXPECT_EQ(Kinds(l), ",,;");  // nothing of the earlier item shows
  EXPECT_GE(again.detail.capacity(), room);
  // A text's room past the bound is let go at the next clear.
  again.detail.assign(ProgressList::kKeepAtMost + 1, 'x');
  l.Clear();
  EXPECT_LE(l.Add().detail.capacity(), ProgressList::kKeepAtMost);
  // Released items are the list's, and the list is empty afterwards.
  l.Clear();
  l.Add("a", "1", "");
  l.Add("b", "2", "x");
  const auto items = l.Release();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].detail, "x");
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(Kinds(l), "");
}

TEST(ProgressList, EraseFromKeepsTheOrderOfTheRest) {
  const struct {
    std::string kinds;  // one letter an item
    std::size_t from;
    std::string left;
  } cases[] = {
      {"", 0, ""}, {"pxpxx", 0, "xxx"}, {"pxpxx", 1, "pxxx"}, {"ppp", 0, ""}, {"xpx", 3, "xpx"}, {"pxp", 2, "px"},
  };
  for (const auto& c : cases) {
    ProgressList l;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) l.Add(std::string(1, c.kinds[i]), std::to_string(i), "");
    l.EraseFrom(c.from, [](const ProgressList::Item& it) { return it.kind == "p"; });
    std::string left, order;
    for (const auto& it : l) left += it.kind, order += it.action;
    EXPECT_EQ(left, c.left) << c.kinds << " from " << c.from;
    // Kept items stay in their first order.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << c.kinds;
  }
}

}  // namespace
}  // namespace runtimes
