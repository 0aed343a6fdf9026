// A scratch home with a workspace, a configuration root and one run's gate
// folder (gate.json, requests file, verdict folder), and a tool server
// started on them. HOME and MARROWBAY_CONFIG_DIR point into it while a test
// runs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "enforce/enforce_test_util.h"
#include "enforce/gate_files.h"
#include "toolchannel/journal.h"
#include "toolchannel/server.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "tests/support/os_helpers.h"

namespace toolchannel::testing {

using enforce::testing::ReadText;
using enforce::testing::WriteText;

class ToolServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    auto made = platform::MakeTempDir(platform::TempDir(), "vt-tool-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    tmp_ = fs::canonical(*made).string();
    home_ = tmp_ + "/home";
    ws_ = home_ + "/proj/app";
    cfg_ = tmp_ + "/cfg";
    gate_root_ = cfg_ + "-gate";
    gate_dir_ = gate_root_ + "/t-test";
    fs::create_directories(ws_);
    fs::create_directories(gate_dir_ + "/verdict");
    WriteText(gate_dir_ + "/requests.jsonl", "", 0600);
    journal_ = gate_root_ + "/tj-test/tool.jsonl";
    WriteText(journal_, "", 0600);
    home_env_.emplace("HOME", home_);
    cfg_env_.emplace("MARROWBAY_CONFIG_DIR", cfg_);
  }
  void TearDown() override {
    cfg_env_.reset();
    home_env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  // gate.json granting `granted`; wait 0 means no asks.
  std::string WriteGate(std::map<std::string, bool> granted, int64_t wait_sec = 0) {
    enforce::GateContext c;
    c.task_id = "task-1";
    c.scope_root = ws_;
    c.granted = std::move(granted);
    c.broker_req = gate_dir_ + "/requests.jsonl";
    c.broker_out = gate_dir_ + "/verdict";
    c.wait_timeout_sec = wait_sec;
    c.journal = gate_dir_ + "/journal.jsonl";
    c.temp_dir = run_temp_;
    std::string path = gate_dir_ + "/gate.json";
    EXPECT_TRUE(enforce::WriteGateContext(path, c).ok());
    return path;
  }

  // A server for the workspace with `perms` requested and the gate given.
  std::unique_ptr<ToolServer> Server(const std::string& perms, const std::string& gate, ServerLimits limits = {},
                                     std::function<void(const std::string&)> before_replace = {}) {
    ToolServerParams p;
    p.root = ws_;
    p.task_id = "task-1";
    p.perms = perms;
    p.journal = journal_;
    p.gate = gate;
    p.in_place_writes = in_place_writes_;
    ServerEnv env;
    env.err = &err_;
    env.getenv = [tmpdir = tmpdir_](const std::string& n) {
      if (n == "TMPDIR" && tmpdir) return *tmpdir;
      const char* v = std::getenv(n.c_str());
      return std::string(v ? v : "");
    };
    env.limits = limits;
    env.before_replace = std::move(before_replace);
    env.installer = installer_;
    auto s = ToolServer::Start(p, env);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::unique_ptr<ToolServer> Granted(const std::string& perms, ServerLimits limits = {}) {
    std::map<std::string, bool> g;
    std::stringstream ss(perms);
    std::string t;
    while (std::getline(ss, t, ',')) g[t] = true;
    return Server(perms, WriteGate(g), limits);
  }

  std::vector<ToolJournalEntry> Journal() const { return ParseToolJournal(ReadText(journal_)); }

  std::string tmp_, home_, ws_, cfg_, gate_root_, gate_dir_, journal_;
  std::ostringstream err_;
  std::optional<vt_test::ScopedEnv> home_env_, cfg_env_;
  // Servers started from now on: --in-place-writes, and the TMPDIR they see
  // (the Runtime's to set).
  bool in_place_writes_ = false;
  OnDemandInstaller installer_;  // the servers' on-demand installs
  std::optional<std::string> tmpdir_;
  // The run's temporary folder that gates written from now on name.
  std::string run_temp_;
};

}  // namespace toolchannel::testing
