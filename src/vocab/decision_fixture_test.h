// A home folder with a workspace and a sibling project in a temporary
// folder; HOME points at it while a test runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vocab/scope.h"

namespace vocab::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/vt-decide-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = fs::canonical(tmpl).string();
    // The system's temporary trees are open to every task; here only the
    // fixture's own scratch folder is.
    scratch_ = tmp_ + "/scratch";
    fs::create_directories(scratch_);
    SetTemporaryTreesForTest(std::vector<std::string>{scratch_});
    home_ = tmp_ + "/home";
    ws_ = home_ + "/proj/app";
    sibling_ = home_ + "/proj/sibling";
    fs::create_directories(ws_ + "/src");
    fs::create_directories(sibling_);
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    if (const char* c = ::getenv("MARROWBAY_CONFIG_DIR")) old_cfg_ = c;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("MARROWBAY_CONFIG_DIR");
  }
  void TearDown() override {
    SetTemporaryTreesForTest(std::nullopt);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1); else ::unsetenv("HOME");
    if (old_cfg_) ::setenv("MARROWBAY_CONFIG_DIR", old_cfg_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }
  std::string tmp_, scratch_, home_, ws_, sibling_;
  std::optional<std::string> old_home_, old_cfg_;
};

}  // namespace vocab::testing
