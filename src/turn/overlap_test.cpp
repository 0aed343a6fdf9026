/*
 * Checks that overlap marks are mutual, survive the partner's leaving and are consumed by Leave.
 */
#include "turn/overlap.h"

#include <gtest/gtest.h>

namespace turn {
namespace {

TEST(ExecOverlap, Table) {
  ExecOverlap solo;
  solo.Enter("a");
  EXPECT_FALSE(solo.Leave("a"));
  ExecOverlap two;
  two.Enter("a");
  two.Enter("b");
  EXPECT_TRUE(two.Leave("b"));
  EXPECT_TRUE(two.Leave("a"));
  EXPECT_FALSE(two.Leave("a"));
  // "a" and "c" both overlap though "b" has left; below, runs that merely follow each other do
  // not.
  ExecOverlap chain;
  chain.Enter("a");
  chain.Enter("b");
  EXPECT_TRUE(chain.Peek("a"));
  chain.Leave("b");
  chain.Enter("c");
  EXPECT_TRUE(chain.Leave("c"));
  EXPECT_TRUE(chain.Leave("a"));
  ExecOverlap apart;
  apart.Enter("a");
  EXPECT_FALSE(apart.Leave("a"));
  apart.Enter("b");
  EXPECT_FALSE(apart.Leave("b"));
}

}  // namespace
}  // namespace turn
