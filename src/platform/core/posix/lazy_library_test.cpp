/*
 * Tests loading a shared library on first use, with one the system has and one it lacks. Handle,
 * Symbol and BuildId share one load, so after a failure they give null or empty answers and
 * Problem() holds the reason.
 */
#include "platform/core/lazy_library.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LazyLibraryTest, LoadsOnFirstUseAndFindsTheLibrarysOwnFunctions) {
  LazyLibrary lib("libm.so.6");
  std::vector<std::thread> threads;
  std::vector<void*> handles(4);
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
  // joins order those writes before the reads below.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { handles[i] = lib.Handle(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(handles[0], nullptr);
  for (void* h : handles) EXPECT_EQ(h, handles[0]);
  EXPECT_EQ(lib.Problem(), "");
  auto cbrt = lib.Function<double (*)(double)>("cbrt");
  ASSERT_NE(cbrt, nullptr);
  EXPECT_DOUBLE_EQ(cbrt(27.0), 3.0);
  EXPECT_EQ(lib.Symbol("no_such_function_in_libm"), nullptr);
  // The system's libraries carry a GNU build ID (20 bytes from the linker).
  const std::string id = lib.BuildId();
  // Two hex digits a byte: 20 bytes give 40 characters.
  EXPECT_EQ(id.size(), 40u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST(LazyLibraryTest, AMissingLibrarySaysWhichAndWhyAndGivesNoFunctions) {
  LazyLibrary lib("libvt-no-such-library.so.7");
  EXPECT_EQ(lib.Handle(), nullptr);
  EXPECT_EQ(lib.Symbol("anything"), nullptr);
  EXPECT_EQ(lib.BuildId(), "");
  const std::string& why = lib.Problem();
  EXPECT_NE(why.find("cannot load libvt-no-such-library.so.7: "), std::string::npos) << why;
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

}  // namespace
}  // namespace platform
