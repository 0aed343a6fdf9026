/*
 * Checks how settings are merged from config.json, the environment and the command line, and what
 * gets written back to the file. Most tests follow one path: Spit puts a config file in a
 * temporary root, SetEnv adds variables, LoadConfig merges them with the flags, and the test
 * inspects the returned Config, the error text, the captured streams or the file's exact bytes.
 * The last test works at a lower level: it kills a process that is rewriting the file and checks
 * that the token survives.
 */
#include "front/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "front/config_lock.h"
#include "front/test_env.h"
#include "platform/file.h"
#include "platform/process_copy.h"

namespace front {
namespace {

using testing::Slurp;
using testing::Spit;
using ::testing::HasSubstr;

// The streams are declared before io because members are initialised in declaration order and io
// is built from them. What LoadConfig prints can then be read with out.str() and err.str().
struct Captured {
  std::ostringstream out, err;
  Io io{out, err};
};

// GoogleTest builds a new fixture object for each test, so files, captured output and rules do not
// carry over. The tests depend on env making LoadConfig look for its file at cfg_path().
class LoadConfigTest : public ::testing::Test {
 protected:
  std::string cfg_path() const { return env.root() + "/config.json"; }
  testing::TempEnv env;
  Captured cap;
  ConfigRules rules;
};

// Slurp gives "<missing>" for an absent file. The load must fail before the device write-back, or
// a failed command would leave behind a config.json without a workspace.
TEST_F(LoadConfigTest, MissingWorkspaceCreatesNoFile) {
  auto c = LoadConfig("status", {}, cap.io, rules);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "缺少工作区 uuid（--ws / MARROWBAY_WS）");
  EXPECT_EQ(Slurp(cfg_path()), "<missing>");
}

// With neither value set, the previous test gets the workspace message, so the workspace is
// checked first. Here it is set, which lets the load get as far as the token check.
TEST_F(LoadConfigTest, MissingToken) {
  vt_test::SetEnv("MARROWBAY_WS", "w1");
  auto c = LoadConfig("status", {}, cap.io, rules);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "缺少访问令牌（--token / MARROWBAY_TOKEN）。它只在 POST /api/workspaces 的响应里出现一次，丢了只能重建工作区");
}

// The file has no device, so LoadConfig derives one from the host name and stores it. The last
// check pins the bytes: the input had workspace before token, while the output has sorted keys,
// two-space indentation and a final newline, as IdentityFileBytes produces.
TEST_F(LoadConfigTest, DefaultsAndDeviceWriteBack) {
  Spit(cfg_path(), R"({"workspace":"w1","token":"t1"})");
  auto c = LoadConfig("run", {}, cap.io, rules);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->api, "http://localhost:18091");
  EXPECT_EQ(c->max_parallel, 4);
  EXPECT_EQ(c->interval, std::chrono::seconds(3));
  EXPECT_EQ(c->path, std::filesystem::current_path().string());
  EXPECT_EQ(c->device, DeviceIDFromHostname());
  EXPECT_THAT(c->device, ::testing::StartsWith("cli-"));
  EXPECT_DOUBLE_EQ(c->context_rotate_pct, 0.92);
  EXPECT_EQ(Slurp(cfg_path()), "{\n  \"device\": \"" + c->device + "\",\n  \"token\": \"t1\",\n  \"workspace\": \"w1\"\n}\n");
}

// Each setting stops at a different level: device is only in the file, api is in file and
// environment, and ws and runtime are in all three, where the flag wins. The flags also cover
// three spellings: "--ws value", "--token=value" and "-runtime value".
TEST_F(LoadConfigTest, PrecedenceFileEnvFlags) {
  Spit(cfg_path(), R"({"workspace":"wf","token":"tf","api":"http://file","runtime":"rf","device":"df"})");
  vt_test::SetEnv("MARROWBAY_API", "http://env//");
  vt_test::SetEnv("MARROWBAY_RUNTIME", "renv");
  vt_test::SetEnv("MARROWBAY_WS", "wenv");
  auto c = LoadConfig("run", {"--ws", "wflag", "--token=tflag", "-runtime", "rflag"}, cap.io, rules);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->api, "http://env");  // env over file, trailing slashes removed
  EXPECT_EQ(c->ws, "wflag");
  EXPECT_EQ(c->token, "tflag");
  EXPECT_EQ(c->runtime, "rflag");
  EXPECT_EQ(c->device, "df");
}

// Durations are stored in the file as whole nanoseconds: 30000000000 is 30 seconds and
// 1200000000000 is 20 minutes.
TEST_F(LoadConfigTest, NumbersInConfigFileAreSettings) {
  Spit(cfg_path(),
       R"({"workspace":"w","token":"t","device":"d","watch_every":30000000000,"watch_stall":1200000000000,"max_parallel":2})");
  auto c = LoadConfig("run", {}, cap.io, rules);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->watch_every, std::chrono::seconds(30));
  EXPECT_EQ(c->watch_stall, std::chrono::minutes(20));
  EXPECT_EQ(c->max_parallel, 2);
  // The canonical device reads the file as texts only: with a number in it
  // the stored device does not count (loadConfig still uses it).
  EXPECT_EQ(c->device, "d");
  EXPECT_EQ(CanonicalDeviceID(), DeviceIDFromHostname());
  Spit(cfg_path(), R"({"workspace":"w","token":"t","device":"d"})");
  EXPECT_EQ(CanonicalDeviceID(), "d");
}

TEST_F(LoadConfigTest, WrongTypesAreDecodeErrors) {
  // The first three bodies are objects with a field of the wrong type, "[1]" is valid JSON but no
  // object, and "{" does not parse. All five must give the same message prefix with the file's
  // path. Workspace and token come from flags, so their absence cannot be the cause of the
  // failure.
  for (std::string body : {R"({"device":12})", R"({"max_parallel":"4"})", R"({"watch_every":1.5})", "[1]", "{"}) {
    Spit(cfg_path(), body);
    auto c = LoadConfig("run", {"--ws", "w", "--token", "t"}, cap.io, rules);
    ASSERT_FALSE(c.ok()) << body;
    EXPECT_THAT(c.error().message(), ::testing::StartsWith("解析 " + cfg_path() + ": ")) << body;
  }
}

// An environment value that is not a positive whole number is ignored, so the file's 3 stays in
// force. The flag is taken as given: "--max-parallel 0" yields 0 even while the environment still
// says 6.
TEST_F(LoadConfigTest, MaxParallelFromEnvAndFlag) {
  Spit(cfg_path(), R"({"workspace":"w","token":"t","device":"d","max_parallel":3})");
  for (const char* v : {"0", "-2", "x", "2.5"}) {
    vt_test::SetEnv("MARROWBAY_MAX_PARALLEL", v);
    auto c = LoadConfig("run", {}, cap.io, rules);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->max_parallel, 3) << v;
  }
  vt_test::SetEnv("MARROWBAY_MAX_PARALLEL", " 6 ");
  EXPECT_EQ(LoadConfig("run", {}, cap.io, rules)->max_parallel, 6);
  EXPECT_EQ(LoadConfig("run", {"--max-parallel", "0"}, cap.io, rules)->max_parallel, 0);
}

// A switch must not swallow the word after it: "--once --ws W" still sets the workspace, and
// "--json more" leaves "more" as a positional word. "--from" does take a value, so of "dev1 extra"
// only "extra" remains in args.
TEST_F(LoadConfigTest, SwitchesAndPositionalWords) {
  vt_test::SetEnv("MARROWBAY_TOKEN", "t");
  vt_test::SetEnv("MARROWBAY_DEVICE", "d");
  auto c = LoadConfig("run", {"--once", "--ws", "W"}, cap.io, rules);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->once);
  EXPECT_EQ(c->ws, "W");
  c = LoadConfig("pull", {"--from", "dev1", "extra", "--ws", "W"}, cap.io, rules);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->from, "dev1");
  EXPECT_EQ(c->args, Words{"extra"});
  c = LoadConfig("status", {"--ws", "W", "--json", "more"}, cap.io, rules);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->json);
  EXPECT_EQ(c->args, Words{"more"});
}

TEST_F(LoadConfigTest, BlankWorkspaceEnvIsNotMissingNorExplicit) {
  vt_test::SetEnv("MARROWBAY_WS", "   ");
  vt_test::SetEnv("MARROWBAY_TOKEN", "t");
  ExplicitParts seen;
  // The check hook is the only view these tests have of which parts count as explicit, so it
  // copies them out. Returning an empty Error lets the load continue.
  rules.check = [&](const Config&, const ExplicitParts& ex) {
    seen = ex;
    return base::Error();
  };
  auto c = LoadConfig("run", {"--api", ""}, cap.io, rules);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ws, "   ");
  EXPECT_FALSE(seen.ws);
  EXPECT_TRUE(seen.token);
  EXPECT_TRUE(seen.api);  // a flag given with an empty value still counts
}

// An unknown flag prints the flag list to the error stream. The token was loaded from the file, so
// the list must not show it, for instance as a flag's default.
TEST_F(LoadConfigTest, FlagErrorListsFlagsWithoutToken) {
  Spit(cfg_path(), R"({"workspace":"w","token":"SECRET-TOKEN","device":"d"})");
  auto c = LoadConfig("run", {"--bogus"}, cap.io, rules);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(cap.err.str(), HasSubstr("-ws"));
  EXPECT_THAT(cap.err.str(), ::testing::Not(HasSubstr("SECRET-TOKEN")));
}

TEST_F(LoadConfigTest, RotateShareIsARealNumberFlag) {
  Spit(cfg_path(), R"({"workspace":"w","token":"t","device":"d"})");
  auto c = LoadConfig("run", {"--context-rotate-pct", "0.5"}, cap.io, rules);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_DOUBLE_EQ(c->context_rotate_pct, 0.5);

  // The message names the flag with one dash although it was typed with two, and the flag list
  // shows the built-in default 0.92.
  auto bad = LoadConfig("run", {"--context-rotate-pct=most"}, cap.io, rules);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid value \"most\" for flag -context-rotate-pct: parse error");
  EXPECT_THAT(cap.err.str(), HasSubstr("  -context-rotate-pct float\n"));
  EXPECT_THAT(cap.err.str(), HasSubstr("SESSION_ROTATION_REQUIRED） (default 0.92)\n"));
}

// An empty word stays positional, and "--api=h" already carries its value, so "b" is not drawn in.
// "--json x" keeps x on the flag side, whereas x after "--full" is positional.
TEST(SplitArgsTest, Table) {
  struct Case {
    Words in, flags, pos;
  } cases[] = {
      {{"--once", "--ws", "W"}, {"--once", "--ws", "W"}, {}},
      {{"--json", "x"}, {"--json", "x"}, {}},
      {{"a", "", "--api=h", "b"}, {"--api=h"}, {"a", "", "b"}},
      {{"--full", "x", "--path", "-p"}, {"--full", "--path", "-p"}, {"x"}},
  };
  for (const auto& c : cases) {
    auto [flags, pos] = SplitArgs(c.in);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(pos, c.pos);
  }
}

TEST(DeviceIDTest, HostRule) {
  EXPECT_EQ(DeviceIDForHost("  box  "), "cli-box");
  EXPECT_EQ(DeviceIDForHost(" "), "cli-unknown-host");
}

// A device that is not a text counts as missing, so 7 is replaced while the token is kept. The
// second call finds "cli-x" and must leave it alone.
TEST_F(LoadConfigTest, PersistDeviceOverwritesNonTextDevice) {
  Spit(cfg_path(), R"({"device":7,"token":"t"})");
  PersistDeviceIdentityIfMissing("cli-x");
  EXPECT_EQ(Slurp(cfg_path()), "{\n  \"device\": \"cli-x\",\n  \"token\": \"t\"\n}\n");
  auto st = platform::StatPath(cfg_path());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode & 0777, 0600u);
  PersistDeviceIdentityIfMissing("cli-y");  // already has one
  EXPECT_THAT(Slurp(cfg_path()), HasSubstr("cli-x"));
}

// A writer killed in the middle of rewriting config.json never leaves the
// token lost: the file is either the old or the new whole document.
TEST_F(LoadConfigTest, KilledWriterLeavesTokenIntact) {
  Spit(cfg_path(), R"({"workspace":"w","token":"the-only-copy"})");
  for (int round = 0; round < 20; ++round) {
    // The copied process rewrites the file without end, with devices of 20000 to 26000 characters,
    // so that the kill has a good chance of landing inside a write. It ignores update errors and
    // simply tries again.
    auto writer = platform::StartCopy([&](std::string&) -> bool {
      for (int i = 0;; ++i) {
        (void)UpdateIdentityFile(cfg_path(), false, [&](nlohmann::ordered_json& o) {
          o["device"] = std::string(20000 + (i % 7) * 1000, 'x');
          return true;
        });
      }
    });
    if (!writer.ok() && writer.error().Is("unsupported")) GTEST_SKIP() << writer.error().message();
    ASSERT_TRUE(writer.ok()) << writer.error().message();
    // The delay grows from 2 ms in round 0 to 11.5 ms in round 19, so the kills fall at different
    // points of the write cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + round * 500));
    (*writer)->Kill();
    auto end = (*writer)->Wait();
    ASSERT_TRUE(end.ok()) << end.error().message();
    // Death by signal proves that the writer was still looping when it was killed and had not
    // ended early, which would make the round meaningless.
    EXPECT_TRUE(end->status.signaled()) << end->status.ToString();
    auto obj = ReadIdentityFile(cfg_path());
    ASSERT_TRUE(obj.ok()) << obj.error().message();
    EXPECT_EQ((*obj)["token"], "the-only-copy");
  }
}

}  // namespace
}  // namespace front
