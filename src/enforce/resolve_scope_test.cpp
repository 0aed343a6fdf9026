#include "enforce/resolve_scope.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "enforce/auth_paths.h"
#include "platform/file.h"

namespace enforce {
namespace {

namespace fs = std::filesystem;

class ResolveScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-resolve-scope-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    root_ = fs::canonical(*made).string();
    fs::create_directories(root_ + "/real/sub");
    fs::create_directories(root_ + "/other/sub");
    std::FILE* f = std::fopen((root_ + "/real/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    fs::create_directory_symlink(root_ + "/real", root_ + "/link");
    fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

// Inside a scope RealPath gives what it gives outside one, for plain paths
// (remembered) and the rest (worked out afresh) alike.
TEST_F(ResolveScopeTest, AnswersAsWithoutAScope) {
  const std::vector<std::string> cases = {
      root_ + "/link",          root_ + "/link/sub",     root_ + "/link/file",       root_ + "/link/missing",
      root_ + "/link/file/x",   root_ + "/dangling",     root_ + "/dangling/x",      root_ + "/missing/a/b",
      root_ + "/real/sub",      root_ + "/real/file",    root_ + "/link/./sub",      root_ + "/link/sub/..",
      root_ + "//link",         root_ + "/link/",        "relative/path",            "/",
      root_ + "/other/sub",     root_ + "/link/sub"};
  std::vector<std::string> outside;
  for (const auto& c : cases) outside.push_back(RealPath(c));
  EXPECT_EQ(outside[1], root_ + "/real/sub");
  EXPECT_EQ(outside[5], root_ + "/dangling");
  ResolveScope scope;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass reads what the first remembered
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(RealPath(cases[i]), outside[i]) << cases[i];
  }
}

// What a scope remembered is gone with it: a link turned elsewhere is
// followed to its new place by the next scope, and by RealPath outside any.
TEST_F(ResolveScopeTest, NothingOutlivesTheScope) {
  const std::string path = root_ + "/link/sub";
  {
    ResolveScope scope;
    EXPECT_EQ(RealPath(path), root_ + "/real/sub");
    ASSERT_FALSE(platform::RemoveFile(root_ + "/link"));
    fs::create_directory_symlink(root_ + "/other", root_ + "/link");
    EXPECT_EQ(RealPath(path), root_ + "/real/sub");  // remembered within the scope
    {
      ResolveScope inner;  // shares the outer scope's answers
      EXPECT_EQ(RealPath(path), root_ + "/real/sub");
    }
    EXPECT_EQ(RealPath(path), root_ + "/real/sub");
  }
  EXPECT_EQ(RealPath(path), root_ + "/other/sub");
  ResolveScope next;
  EXPECT_EQ(RealPath(path), root_ + "/other/sub");
}

// A scope belongs to its thread: another thread resolves afresh.
TEST_F(ResolveScopeTest, AScopeIsOnlyItsThreads) {
  ResolveScope scope;
  EXPECT_EQ(RealPath(root_ + "/link/sub"), root_ + "/real/sub");
  ASSERT_FALSE(platform::RemoveFile(root_ + "/link"));
  fs::create_directory_symlink(root_ + "/other", root_ + "/link");
  std::string seen;
  std::thread([&] { seen = RealPath(root_ + "/link/sub"); }).join();
  EXPECT_EQ(seen, root_ + "/other/sub");
}

}  // namespace
}  // namespace enforce
