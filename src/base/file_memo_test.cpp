#include "base/file_memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FileMemoTest : ::testing::Test {
  fs::path dir;
  std::string prog;
  int asked = 0;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  FileMemo<std::string> memo{10min};

  void SetUp() override {
    dir = fs::temp_directory_path() / ("vt-file-memo-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    prog = (dir / "tool").string();
    memo.SetClock([this] { return now; });
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes the program and dates it `age` back.
  void Write(const std::string& text, std::chrono::seconds age = 1h) {
    std::ofstream(prog, std::ios::trunc) << text;
    fs::last_write_time(prog, fs::file_time_type::clock::now() - age);
  }
  std::string Ask(bool keep = true) {
    return memo.Get(
        "k", prog, [&] { return "v" + std::to_string(++asked); }, [keep](const std::string&) { return keep; });
  }
};

TEST_F(FileMemoTest, AnAnswerHoldsUntilTheFileChangesOrGrowsOld) {
  Write("one");
  EXPECT_EQ(Ask(), "v1");
  EXPECT_EQ(Ask(), "v1");
  EXPECT_EQ(asked, 1);

  Write("longer");  // size
  EXPECT_EQ(Ask(), "v2");
  EXPECT_EQ(Ask(), "v2");
  Write("longer", 2h);  // same size, another time
  EXPECT_EQ(Ask(), "v3");

  now += 9min;
  EXPECT_EQ(Ask(), "v3");
  now += 1min;
  EXPECT_EQ(Ask(), "v4") << "an answer as old as the limit is asked again";
  now -= 1h;
  EXPECT_EQ(Ask(), "v5") << "a clock that went back does not make an answer younger";

  memo.Forget();
  EXPECT_EQ(Ask(), "v6");
  EXPECT_EQ(asked, 6);
}

TEST_F(FileMemoTest, WhatIsNotKept) {
  // A file changed a moment ago: a same-size rewrite within the clock's
  // tick would look the same.
  Write("one", 0s);
  EXPECT_EQ(Ask(), "v1");
  EXPECT_EQ(Ask(), "v2");
  // An answer the caller does not want kept (a failed run).
  Write("one");
  EXPECT_EQ(Ask(false), "v3");
  EXPECT_EQ(Ask(false), "v4");
  // No file.
  fs::remove(prog);
  EXPECT_EQ(Ask(), "v5");
  EXPECT_EQ(Ask(), "v6");
  // A file replaced while it was asked about.
  Write("one");
  EXPECT_EQ(memo.Get(
                "k", prog,
                [&] {
                  Write("other", 3h);
                  return std::string("during");
                },
                [](const std::string&) { return true; }),
            "during");
  EXPECT_EQ(Ask(), "v7");
  EXPECT_EQ(Ask(), "v7");
}

TEST_F(FileMemoTest, ACallerWaitsForTheSameQuestionAskedElsewhere) {
  Write("one");
  // The first lookup is held until the second caller had time to come; the
  // second takes its answer instead of asking again, kept or not.
  for (bool keep : {true, false}) {
    memo.Forget();
    asked = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::string first;
    std::atomic<bool> started{false};
    std::thread asker([&] {
      first = memo.Get(
          "k", prog,
          [&] {
            ++asked;
            started = true;
            released.wait();
            return std::string("slow");
          },
          [keep](const std::string&) { return keep; });
    });
    while (!started) std::this_thread::yield();
    std::string second;
    std::thread waiter([&] { second = Ask(keep); });
    std::this_thread::sleep_for(100ms);
    release.set_value();
    asker.join();
    waiter.join();
    EXPECT_EQ(first, "slow");
    EXPECT_EQ(second, "slow") << "keep " << keep;
    EXPECT_EQ(asked, 1) << "keep " << keep;
  }
  // Another key is not held up by it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread asker([&] {
    memo.Get(
        "slow", prog, [&] { return released.wait(), std::string("slow"); }, [](const std::string&) { return true; });
  });
  EXPECT_EQ(memo.Get(
                "other", prog, [] { return std::string("quick"); }, [](const std::string&) { return true; }),
            "quick");
  release.set_value();
  asker.join();
}

}  // namespace
}  // namespace base
