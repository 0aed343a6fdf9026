/*
 * Runs the two binding functions as hooks of the real configuration loader, over a temporary root
 * holding two archived workspaces, and checks the resulting configuration, the printed lines and
 * the error texts. Other tests call the archive functions directly to pin which files are listed,
 * rewritten or rejected. The last test covers the verb texts and column padding and needs no
 * fixture.
 */
#include "workspaces/binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "front/config.h"
#include "front/test_env.h"
#include "workspaces/archive.h"
#include "workspaces/verbs.h"
#include "tests/support/os_helpers.h"

namespace workspaces {
namespace {

using front::testing::Slurp;
using front::testing::Spit;
using ::testing::HasSubstr;

// The two ids differ within their first 8 bytes, so the short forms in messages tell them apart.
const std::string kA = "aaaaaaaa-1111-4000-8000-000000000001";
const std::string kB = "bbbbbbbb-2222-4000-8000-000000000002";

class BindingTest : public ::testing::Test {
 protected:
  // The members below are built before this body runs, so env.root() is already usable here.
  BindingTest() {
    Archive(kA, "tokA", "http://gw-a:18091", "/p/a", "2026-12-01T00:00:00Z");
    Archive(kB, "tokB", "http://gw-b:18091", "/p/b", "2026-12-02T00:00:00Z");
    vt_test::SetEnv("MARROWBAY_DEVICE", "d");
  }
  void Archive(const std::string& ws, const std::string& tok, const std::string& api, const std::string& path,
               const std::string& at) {
    // The JSON is pasted together without escaping, so the arguments must not contain quotes or
    // backslashes.
    Spit(env.root() + "/workspaces/" + ws + ".json", R"({"workspace":")" + ws + R"(","token":")" + tok +
                                                         R"(","api":")" + api + R"(","path":")" + path +
                                                         R"(","archived_at":")" + at + R"("})");
  }
  base::Result<front::Config> Load(front::Words w) {
    // Clears the lines of an earlier load, so a test that loads twice sees only the latest output.
    out.str("");
    return front::LoadConfig("run", w, io, {AdoptWorkspaceGroup, CheckWorkspaceBinding, {}});
  }
  front::testing::TempEnv env;
  std::ostringstream out, err;
  // Built from out and err, which therefore have to be declared before it.
  front::Io io{out, err};
};

TEST_F(BindingTest, PrefixAdoptsWholeGroup) {
  // An upper-case prefix checks that matching ignores letter case; token, api and path are not
  // given, so they must come from the entry.
  auto c = Load({"--ws", "AAAAAAAA"});
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->ws, kA);
  EXPECT_EQ(c->token, "tokA");
  EXPECT_EQ(c->api, "http://gw-a:18091");
  EXPECT_EQ(c->path, "/p/a");
  EXPECT_EQ(out.str(), "  工作区 AAAAAAAA → aaaaaaaa（注册表里唯一命中）\n");
  // The full id in other letter case: no arrow line.
  c = Load({"--ws", "AAAAAAAA-1111-4000-8000-000000000001"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(out.str(), "");
}

TEST_F(BindingTest, ExplicitTokenWinsWithWarning) {
  auto c = Load({"--ws", "aaaa", "--token", "other"});
  // "other" belongs to nobody in the registry, so the check lets it pass.
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->token, "other");
  EXPECT_THAT(out.str(), HasSubstr("  ⚠️ 注册表里 aaaaaaaa 记的令牌与你显式给的不是同一把 —— 按你说的用\n"));
}

TEST_F(BindingTest, NoMatchKeepsGivenId) {
  // Neither archived id starts with "cccc" and no entry holds "t", so both hooks let the
  // configuration through.
  auto c = Load({"--ws", "cccc", "--token", "t"});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ws, "cccc");
}

TEST_F(BindingTest, AmbiguousPrefix) {
  // Now two ids start with "aaaaaaaa", and adoption returns the matching error instead of picking
  // one.
  Archive("aaaaaaaa-9999", "tokC", "http://gw-c", "", "2026-12-03T00:00:00Z");
  auto c = Load({"--ws", "aaaaaaaa"});
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), HasSubstr("前缀 \"aaaaaaaa\" 匹配到 2 个，写长一点："));
}

TEST_F(BindingTest, ForeignTokenRefused) {
  // The first id has its own entry with a different token and the second has none; both must reach
  // the search that finds tokB under the other workspace.
  for (const std::string& ws : {kA, std::string("dddddddd-unknown")}) {
    auto c = Load({"--ws", ws, "--token", "tokB"});
    ASSERT_FALSE(c.ok()) << ws;
    EXPECT_THAT(c.error().message(), ::testing::StartsWith("这三件不是同一个工作区的，先别发请求：\n\n    工作区   " +
                                                           ws.substr(0, 8) + "\n    令牌     是 bbbbbbbb 的令牌"));
  }
  // The same token with its real owner passes, so the refusals above come from the pairing.
  EXPECT_TRUE(Load({"--ws", kB, "--token", "tokB"}).ok());
}

TEST_F(BindingTest, GatewayCheck) {
  // Differs from the recorded address in letter case and a trailing slash only, which the check
  // ignores.
  EXPECT_TRUE(Load({"--ws", kA, "--api", "HTTP://GW-A:18091/"}).ok());
  auto c = Load({"--ws", kA, "--api", "http://elsewhere"});
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), HasSubstr("    工作区   aaaaaaaa   本机注册表里记的网关是 http://gw-a:18091\n    网关     http://elsewhere   ← 这一趟要用的"));
  // The same mismatch read only from config.json passes.
  Spit(env.root() + "/config.json", R"({"workspace":")" + kA + R"(","token":"tokA","api":"http://elsewhere"})");
  // No flags are given, so no part counts as explicit and the gateway comparison is skipped.
  EXPECT_TRUE(Load({}).ok());
}

TEST_F(BindingTest, SyncArchivedAPI) {
  SyncArchivedAPI(kA, "http://new/ ");
  EXPECT_THAT(Slurp(env.root() + "/workspaces/" + kA + ".json"), HasSubstr("\"api\": \"http://new\""));
  // The other keys of the file must survive the update.
  EXPECT_THAT(Slurp(env.root() + "/workspaces/" + kA + ".json"), HasSubstr("\"archived_at\": \"2026-12-01T00:00:00Z\""));
  SyncArchivedAPI("eeee", "http://x");
  SyncArchivedAPI("../config", "http://x");
  // An update for a workspace without an archive file must not create one.
  EXPECT_EQ(Slurp(env.root() + "/workspaces/eeee.json"), "<missing>");
}

// Ids that cannot be file names never come out of the archive or name a file.
TEST_F(BindingTest, UnsafeIdsRejected) {
  // The file name is harmless; the bad id is inside the file, so the reader has to check the
  // content as well.
  Spit(env.root() + "/workspaces/evil.json", R"({"workspace":"../../x","token":"tokE","archived_at":"2027"})");
  auto entries = ScanArchivedRegistry();
  ASSERT_TRUE(entries.ok());
  for (const auto& e : *entries) EXPECT_NE(e.ws, "../../x");
  for (const char* bad : {"..", "a/b", "a\\b", "a\x01"}) {
    EXPECT_FALSE(ArchiveFilePath(bad).ok()) << bad;
  }
  // Writing applies the same rule: a configuration whose id cannot be a file name is an error.
  EXPECT_FALSE(ArchiveConfig(nlohmann::ordered_json{{"workspace", "../up"}, {"token", "t"}}).ok());
}

TEST_F(BindingTest, RegistryKeepsFilesWithNumbers) {
  Spit(env.root() + "/config.json", R"({"workspace":"cccccccc-3","token":"tokC"})");
  auto l = ListArchived();
  ASSERT_TRUE(l.ok());
  // Listing first archives the current configuration, so cccccccc-3 joins the two entries of the
  // fixture.
  ASSERT_EQ(l->entries.size(), 3u);
  EXPECT_EQ(l->entries[0].ws, "cccccccc-3");
  EXPECT_TRUE(l->entries[0].current);

  // A number (the executor's settings) does not make a file unreadable: a
  // config.json holding one is still the current workspace, an archive file
  // holding one is still listed.
  Spit(env.root() + "/config.json", R"({"workspace":"dddddddd-4","token":"tokD","max_parallel":2})");
  Spit(env.root() + "/workspaces/" + kB + ".json", R"({"workspace":")" + kB + R"(","token":"tokB","n":1})");
  l = ListArchived();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->current, "dddddddd-4");
  // The four are the fixture's two, dddddddd-4, and cccccccc-3, whose archive file remains from
  // the first listing.
  ASSERT_EQ(l->entries.size(), 4u);
  for (const auto& e : l->entries) EXPECT_EQ(e.current, e.ws == "dddddddd-4") << e.ws;
  // Non-objects stay unreadable.
  Spit(env.root() + "/workspaces/" + kB + ".json", "[1]");
  l = ListArchived();
  ASSERT_TRUE(l.ok());
  // The entry whose file became an array drops out, taking four down to three, and the listing as
  // a whole still succeeds.
  EXPECT_EQ(l->entries.size(), 3u);
  // Switching away still archives such a configuration whole: its token is
  // not lost.
  ArchiveCurrentConfig("eeeeeeee-5", io, "vantrel");
  EXPECT_THAT(Slurp(env.root() + "/workspaces/dddddddd-4.json"), HasSubstr("\"max_parallel\": 2"));
  EXPECT_THAT(Slurp(env.root() + "/workspaces/dddddddd-4.json"), HasSubstr("\"token\": \"tokD\""));
}

TEST(VerbsTest, NamesUsageAndPadding) {
  EXPECT_EQ(WorkspaceVerbNames(), "list|use|relocate · detach|archive|restore|delete · remote|recover");
  std::string u = WorkspaceLifecycleUsage();
  EXPECT_THAT(u, ::testing::StartsWith("workspace 子命令：\n  list                         本机上有哪些工作区"));
  EXPECT_THAT(u, HasSubstr("\n\n  ── 本地令牌丢了怎么办 ──\n  remote [--all]"));
  EXPECT_THAT(u, ::testing::EndsWith("不需要原来那把令牌"));
  // Width is counted in display columns: the two characters take 4, which leaves 16 spaces to
  // reach 20.
  EXPECT_EQ(PadDisplay("工作", 20), "工作" + std::string(16, ' '));
  // Text already wider than the column comes back uncut.
  EXPECT_EQ(PadDisplay("abc", 2), "abc");
}

}  // namespace
}  // namespace workspaces
