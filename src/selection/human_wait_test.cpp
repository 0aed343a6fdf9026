/*
 * Drives a ledger through overlapping waits and checks what the hooks hear, when they hear it and
 * which hook a remover takes away.
 */
#include "selection/human_wait.h"

#include <gtest/gtest.h>

#include <vector>

namespace selection {
namespace {

TEST(HumanWaitLedger, HooksHearFirstEnterAndLastLeave) {
  HumanWaitLedger ledger;
  std::vector<bool> heard;
  auto remove = ledger.Watch("t1", [&](bool w) { heard.push_back(w); });
  ledger.Enter("t1");
  ledger.Enter("t1");  // a second card of the same task
  ledger.Leave("t1");
  EXPECT_EQ(heard, (std::vector<bool>{true}));
  ledger.Leave("t1");
  ledger.Leave("t1");  // no open wait: nothing
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  ledger.Enter("");
  ledger.Leave("");
  EXPECT_EQ(ledger.Waiting(""), 0);
  remove();
}

TEST(HumanWaitLedger, WatchWhileWaitingAndRemoversAreByIdentity) {
  HumanWaitLedger ledger;
  ledger.Enter("t");
  int a = 0, b = 0;
  // True adds 1 and false adds 10, so 11 means one of each. Both hooks come from the same lambda,
  // leaving identity as the only difference.
  auto same = [](int* n) { return [n](bool w) { *n += w ? 1 : 10; }; };
  auto remove_a = ledger.Watch("t", same(&a));
  EXPECT_EQ(a, 1) << "a watcher of a task that already waits hears true before Watch returns";
  auto remove_b = ledger.Watch("t", same(&b));
  remove_a();
  ledger.Leave("t");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 11);
  remove_b();
  // The second call must do nothing, and the later Enter must leave b at 11.
  remove_b();
  ledger.Enter("t");
  EXPECT_EQ(b, 11);
}

}  // namespace
}  // namespace selection
