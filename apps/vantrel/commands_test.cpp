/*
 * Checks the program's real command table, built over fake executor services, without running a
 * real command. The usage tests render the table for a chosen system, and a structural test walks
 * its rows. The last test swaps the handlers in a copy of the table for recorders and sends whole
 * command lines through front::Main, so matching a word, loading the configuration and choosing
 * the words to pass on are the front's own work.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <utility>
#include <vector>
#include <string>
#include <variant>

#include "front/dispatch.h"
#include "runtimes/launch.h"
#include "front/test_env.h"
#include "services.h"
#include "tests/fakes/services/loop_services.h"
#include "workspaces/verbs.h"

namespace {

using front::Command;
using front::Needs;

// Members are initialized in the order they are declared, so `table` has to stay last: it is made
// from the fields above it, which also outlive it. GoogleTest makes a new fixture for each test.
class ProgramCommandsTest : public ::testing::Test {
 protected:
  fakes::FakeServices services;
  const executor::LoopServices loop = services.Services();
  // Launch services with every hook at its default: the table only holds them.
  const RuntimeServices runtime{std::make_shared<const runtimes::LaunchServices>(), {}};
  const front::TakenEnv taken{};
  const front::ConfigRules rules{};
  // The null parity is enough because the `runtimes` handler that receives it is made but not
  // called in these tests.
  const front::CommandTable table = ProgramCommands({loop, nullptr, runtime, taken, rules});
};

// The usage the program prints is the one of the golden file, byte for byte.
TEST_F(ProgramCommandsTest, UsageGolden) {
  const std::string golden = front::testing::Slurp(std::string(VT_SOURCE_TREE) + "/apps/vantrel/testdata/usage.golden");
  // The system is fixed to Linux so that the result is the same on each host. The real verb names
  // are needed because the `workspace` row prints them in place of {wsverbs}.
  EXPECT_EQ(front::UsageOf(table, "vantrel", workspaces::WorkspaceVerbNames(), platform::Os::kLinux), golden);
}

// The resident executor's lines name what each system has.
TEST_F(ProgramCommandsTest, UsageNamesTheResidentFormsOfEachSystem) {
  std::string linux_usage = front::UsageOf(table, "vantrel", "", platform::Os::kLinux);
  std::string windows_usage = front::UsageOf(table, "vantrel", "", platform::Os::kWindows);
  // `service` has an empty first text and `daemon` has one text for each system, so these checks
  // fail if the two forms are swapped.
  EXPECT_EQ(linux_usage.find("service install"), std::string::npos);
  EXPECT_NE(linux_usage.find("systemd 用户单元"), std::string::npos);
  EXPECT_NE(windows_usage.find("  daemon  install|status|uninstall\n"), std::string::npos);
  EXPECT_NE(windows_usage.find("  service install|start|stop|restart|status|uninstall\n"), std::string::npos);
  EXPECT_EQ(windows_usage.find("systemd"), std::string::npos);
}

// Every word is spelled once in the table, every row has a handler, and a
// row's handler takes what the row says it needs.
TEST_F(ProgramCommandsTest, EveryWordIsOnceAndItsHandlerTakesWhatItNeeds) {
  std::set<std::string> seen;
  for (const Command& c : table) {
    ASSERT_FALSE(c.words.empty());
    const std::string& word = c.words.front();
    for (const std::string& w : c.words) EXPECT_TRUE(seen.insert(w).second) << w << " is in the table twice";
    const bool config = std::holds_alternative<front::ConfigHandler>(c.handler);
    // The comparison works both ways: a ConfigHandler without kConfig fails, and so does kConfig
    // with another kind of handler.
    EXPECT_EQ(config, c.needs == Needs::kConfig) << word;
    std::visit(
        [&word](const auto& h) {
          // A Verbs row has no single handler to test, so each of its verbs must have one.
          if constexpr (std::is_same_v<std::decay_t<decltype(h)>, front::Verbs>) {
            EXPECT_FALSE(h.verbs.empty()) << word;
            for (const front::Verb& v : h.verbs) EXPECT_TRUE(v.handler) << word << " " << v.names.front();
          } else {
            EXPECT_TRUE(h) << word << " has no handler";
          }
        },
        c.handler);
  }
  // The sixteen words that load the configuration.
  std::set<std::string> config;
  for (const Command& c : table) {
    if (c.needs == Needs::kConfig) config.insert(c.words.front());
  }
  EXPECT_EQ(config, (std::set<std::string>{"run", "pull", "push", "status", "grant", "perms", "task", "device",
                                           "runtime", "approval", "employee", "doctor", "memory", "capability",
                                           "skill", "acceptance"}));
}

// The program's words reach their handlers with the words the Part of each
// row says: the table's rows run through the front with every handler
// replaced by one that records what it was given.
TEST_F(ProgramCommandsTest, EachWordReachesItsHandlerWithItsWords) {
  front::testing::TempEnv env;
  vt_test::SetEnv("MARROWBAY_WS", "wenv");
  vt_test::SetEnv("MARROWBAY_TOKEN", "t");
  vt_test::SetEnv("MARROWBAY_DEVICE", "d");
  std::vector<std::pair<std::string, front::Words>> calls;
  front::Config seen_cfg;
  // The recorder keeps `calls` by reference and its name by copy, so `calls` must outlive the
  // handlers. The empty error it returns counts as success.
  auto words_recorder = [&calls](std::string name) {
    return front::WordsHandler([&calls, name](const front::Words& w, front::Io&) {
      calls.push_back({name, w});
      return base::Error();
    });
  };
  front::Handlers h;
  h.commands = table;
  for (Command& c : h.commands) {
    const std::string name = c.words.front();
    // Each replacement keeps the kind of the handler it replaces, so the front still passes it the
    // same arguments. Verbs are recorded under the row and first verb name, which is how
    // `workspace rm` shows up as `workspace delete`.
    if (auto* verbs = std::get_if<front::Verbs>(&c.handler)) {
      for (front::Verb& v : verbs->verbs) v.handler = words_recorder(name + " " + v.names.front());
    } else if (c.needs == Needs::kConfig) {
      c.handler = front::ConfigHandler(
          [&calls, &seen_cfg, name](const front::Context&, front::Config& cfg, const front::Words& w, front::Io&) {
            calls.push_back({name, w});
            // Overwritten by each configured command, so the checks below must directly follow
            // their own call to Main.
            seen_cfg = cfg;
            return base::Error();
          });
    } else if (std::holds_alternative<front::SignalHandler>(c.handler)) {
      c.handler = front::SignalHandler([&calls, name](const front::Context&, const front::Words& w, front::Io&) {
        calls.push_back({name, w});
        return base::Error();
      });
    } else {
      c.handler = words_recorder(name);
    }
  }
  // Lets the `run` case pass without taking the real run lock.
  h.acquire_run_singleton = [](const front::Config&, front::Io&) { return std::function<void()>(); };
  struct Case {
    front::Words in;
    std::string handler;
    front::Words words;
  } cases[] = {
      {{"-v"}, "version", {}},
      {{"toolchains", "list"}, "toolchain", {"list"}},
      {{"pair", "--api", "a"}, "pair", {"--api", "a"}},
      {{"login", "x"}, "login", {}},
      {{"workspace"}, "workspace list", {}},
      {{"workspace", "rm", "ab", "-y"}, "workspace delete", {"ab", "-y"}},
      {{"workspace", "unarchive", "ab"}, "workspace restore", {"ab"}},
      {{"workspace", "attach", "u"}, "workspace recover", {"u"}},
      {{"service"}, "service status", {}},
      {{"service", "install", "--x"}, "service install", {"--x"}},
      {{"service", "stop", "--x"}, "service stop", {}},
      {{"run", "--once"}, "run", {"--once"}},
      {{"perms", "--json"}, "perms", {"--json"}},
      {{"skill", "--ws", "W", "list"}, "skill", {"skill", "--ws", "W", "list"}},
      {{"task", "--ws", "W", "list"}, "task", {"--ws", "W", "list"}},
      {{"employee", "show", "--token", "T2", "bob"}, "employee", {"show", "--token", "T2", "bob"}},
      {{"doctor", "x"}, "doctor", {}},
      {{"memory", "list"}, "memory", {"memory", "list"}},
  };
  std::ostringstream out, err;
  front::Io io{out, err};
  for (const auto& c : cases) {
    calls.clear();
    front::Words argv = c.in;
    argv.insert(argv.begin(), "/usr/bin/vantrel");
    ASSERT_EQ(front::Main(argv, "", h, io), 0) << c.in[0] << ": " << err.str();
    ASSERT_EQ(calls.size(), 1u) << c.in[0];
    EXPECT_EQ(calls[0].first, c.handler) << c.in[0];
    EXPECT_EQ(calls[0].second, c.words) << c.in[0];
  }
  // What loading the configuration saw.
  calls.clear();
  ASSERT_EQ(front::Main({"vantrel", "perms", "--json"}, "", h, io), 0);
  // `perms` leaves --json to its handler, so the configuration must not have taken it.
  EXPECT_FALSE(seen_cfg.json);
  ASSERT_EQ(front::Main({"vantrel", "skill", "--ws", "W", "list"}, "", h, io), 0);
  EXPECT_EQ(seen_cfg.ws, "W");
  EXPECT_EQ(seen_cfg.args, front::Words{});
  ASSERT_EQ(front::Main({"vantrel", "task", "--ws", "W", "list"}, "", h, io), 0);
  // The W after `task` is left to the handler; the workspace is still the one set in the
  // environment above.
  EXPECT_EQ(seen_cfg.ws, "wenv");
  ASSERT_EQ(front::Main({"vantrel", "employee", "show", "--token", "T2", "bob"}, "", h, io), 0);
  // The flag is found even after `show`, and T2 replaces the token `t` from the environment.
  EXPECT_EQ(seen_cfg.token, "T2");
  ASSERT_EQ(front::Main({"vantrel", "grant", "write", "exec"}, "", h, io), 0);
  EXPECT_EQ(seen_cfg.args, (front::Words{"write", "exec"}));
}

}  // namespace
