#include "platform/core/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

std::atomic<int> made{0}, destroyed{0};

// Counts its destructions that find it whole: an object whose storage was
// freed before its destructor ran (and reused or overwritten) is not.
struct Counted {
  static constexpr unsigned long long kWhole = 0x5045525448524541ull;
  Counted() { ++made; }
  ~Counted() {
    if (whole == kWhole && text.size() <= 1000) ++destroyed;
    whole = 0;
  }
  unsigned long long whole = kWhole;
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  std::string text;
};

struct First {};
struct Second {};
Counted& FirstOne() { return PerThread<Counted, First>(); }
Counted& SecondOne() { return PerThread<Counted, Second>(); }

// Each thread has its own object for each place, made on first use, kept
// from call to call, and destroyed when the thread ends; threads that end
// by the hundred leave nothing behind and corrupt nothing.
TEST(PerThread, EachThreadKeepsItsOwnObjectPerPlaceUntilItEnds) {
  made = 0;
  destroyed = 0;
  Counted& mine = FirstOne();
  mine.text = "main";
  EXPECT_EQ(&FirstOne(), &mine);
  EXPECT_NE(&SecondOne(), &mine);
  const int made_here = made;

  constexpr int kRounds = 25, kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&wrong, t] {
        Counted& a = FirstOne();
        if (!a.text.empty()) ++wrong;  // a fresh object for a new thread
        a.text.assign(1000, static_cast<char>('a' + t));  // on the heap
        if (&FirstOne() != &a || &SecondOne() == &a) ++wrong;
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(wrong, 0) << "round " << round;
  }
  EXPECT_EQ(made, made_here + kRounds * kThreads * 2);
  EXPECT_EQ(destroyed, kRounds * kThreads * 2);
  EXPECT_EQ(FirstOne().text, "main");
}

}  // namespace
}  // namespace platform
