/*
 * Pins down how tool channel verdicts age, combine, are keyed and are kept on disk. The plain
 * tests build verdicts by hand; the CacheTest fixture gives a cache a temporary file and a clock
 * that a test moves by assigning a field. Rows go in through Store or the notes of a real run, and
 * come out through Load, the cached queries or FreshOrEnter. A caller that FreshOrEnter sends off
 * to probe holds the key until it calls Done, and others asking for that key wait. Reopen puts a
 * new cache object over the same path, so what it then loads must come from the file.
 */
#include "toolchannel/verdicts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "platform/atomic_file.h"
#include "toolchannel/registration.h"
#include "enforce/enforce_test_util.h"
#include "platform/file.h"

namespace toolchannel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed instant, 2027-01-15 16:00 at UTC+8, so that ages and the stored timestamp can be
// compared exactly.
base::Time T0() { return base::Time::FromUnix(1800000000, 0, 8 * 3600); }

// The verdict is stamped T0, so a test ages it by asking at a later time and leaves the row alone.
ToolChannelVerdict V(std::string kind, std::string tier, std::string state, std::string why = "w") {
  ToolChannelVerdict v;
  v.kind = std::move(kind);
  v.tier = std::move(tier);
  v.state = std::move(state);
  v.why = std::move(why);
  v.at = T0();
  return v;
}

// An age equal to the limit is already stale: INCOMPATIBLE fails at 21600 s (six hours) and passes
// at 21599 s, DEFECT fails at 1200 s and passes at 1199 s. Versions count only when both sides are
// known: after 60 s a stored 2.1 is stale for a wanted 2.2, but an empty string on either side
// matches.
TEST(Verdicts, FreshnessByStateAndVersion) {
  struct Case {
    const char* state;
    std::chrono::seconds age;
    const char* stored_version;
    const char* wanted;
    bool fresh;
  } cases[] = {
      {kCapable, 604800s, "", "", false},        {kCapable, 604800s - 86400s, "", "", true},
      {kIncompatible, 21600s, "", "", false},    {kIncompatible, 21599s, "", "", true},
      {kUnproven, 1200s, "", "", false},         {kDefect, 1200s, "", "", false},
      {kDefect, 1199s, "", "", true},            {kCapable, 60s, "2.1", "2.2", false},
      {kCapable, 60s, "2.1", "", true},          {kCapable, 60s, "", "2.2", true},
      {kCapable, 60s, "2.1", "2.1", true},
  };
  for (const auto& c : cases) {
    ToolChannelVerdict v = V("codex", "write", c.state);
    v.version = c.stored_version;
    EXPECT_EQ(ToolChannelFresh(v, c.wanted, T0().Add(c.age)), c.fresh)
        << c.state << " " << c.age.count() << " " << c.stored_version << "/" << c.wanted;
  }
}

// No tiers at all gives UNPROVEN with a reason of its own, not CAPABLE. With two tiers the reason
// of the worse one gets a per-tier summary in front; a single tier keeps its reason bare. On a tie
// the earlier entry wins, so write then exec, both UNPROVEN, gives write.
TEST(Verdicts, WorstOfTiers) {
  ToolChannelVerdict none = ToolChannelWorst({});
  EXPECT_EQ(none.state, kUnproven);
  EXPECT_EQ(none.why, "这一趟不需要受控通道");
  ToolChannelVerdict w = ToolChannelWorst({V("c", "write", kCapable, "写通了"), V("c", "exec", kUnproven, "没验")});
  EXPECT_EQ(w.tier, "exec");
  EXPECT_EQ(w.why, "（逐档：write=CAPABLE / exec=UNPROVEN）没验");
  EXPECT_EQ(ToolChannelWorst({V("c", "write", kUnproven), V("c", "exec", kUnproven)}).tier, "write");
  EXPECT_EQ(ToolChannelWorst({V("c", "write", kDefect, "x")}).why, "x");
  // A state outside the table ranks with CAPABLE.
  EXPECT_EQ(ToolChannelWorst({V("c", "write", "WEIRD"), V("c", "exec", kCapable)}).tier, "write");
}

TEST(Verdicts, StageTagsAndTiers) {
  EXPECT_EQ(ToolChannelSwitchStageOf("tool_channel_incompatible: x" + ToolChannelStageTag("runtime")), "runtime");
  // The same tag as above, but without the incompatibility marker in front, must yield no stage.
  EXPECT_EQ(ToolChannelSwitchStageOf("x" + ToolChannelStageTag("runtime")), "");
  EXPECT_EQ(ToolChannelSwitchStageOf("runtime_switch_tool_channel_incompatible: （run 级探针）"), "run");
  // The result lists write before exec although the grants name exec first. Read needs no channel,
  // and a tier present with the value false counts as not asked for.
  EXPECT_EQ(ToolChannelTiersFor({{"exec", true}, {"write", true}, {"read", true}}),
            (std::vector<std::string>{"write", "exec"}));
  EXPECT_TRUE(ToolChannelTiersFor({{"write", false}, {"read", true}}).empty());
}

TEST(Verdicts, KeysTellProgramFilesApart) {
  // The kind is given with spaces and a capital, and the prefix checked below shows that it is
  // trimmed and lowercased before it enters the key.
  std::string a = ToolChannelCacheKeyWith(" Codex ", "/a/vantrel|1|2", "fp", "write");
  std::string b = ToolChannelCacheKeyWith("codex", "/b/vantrel|1|2", "fp", "write");
  EXPECT_EQ(a.rfind("codex|write|", 0), 0u);
  // After kind and tier come 16 characters that have to change with the program file and with the
  // fingerprint; otherwise a verdict reached with one binary would be served for another of the
  // same kind.
  EXPECT_EQ(a.size(), std::string("codex|write|").size() + 16);
  EXPECT_NE(a, b);
  EXPECT_NE(a, ToolChannelCacheKeyWith("codex", "/a/vantrel|1|2", "fp2", "write"));
  EXPECT_NE(SelfBinaryIdentity().find('|'), std::string::npos) << SelfBinaryIdentity();
}

// Members are destroyed in reverse order, so the cache goes first, before the clock its callback
// reads and the directory that holds its file. A member added here that the cache uses must be
// declared above it.
class CacheTest : public ::testing::Test {
 protected:
  CacheTest() { Reopen(); }
  // A cache of another process over the same file.
  void Reopen() {
    // The lambda captures the fixture, not the value of now, so assigning now takes effect in a
    // cache that is already open.
    cache_ = std::make_unique<ToolChannelCache>(
        ToolChannelCache::Options{t / "cfg/tool_channel_probe.json", [this] { return now; }});
  }
  ToolChannelCache& cache() { return *cache_; }
  // Uses the real fingerprint of the kind, so rows stored under this key are the ones that the
  // queries taking only a kind look up.
  std::string Key(const std::string& kind, const std::string& tier) {
    return ToolChannelCacheKey(kind, McpMechanismFingerprint(kind), tier);
  }
  // The result is dereferenced unchecked, so the file must exist by the time this is called.
  std::string File() { return *platform::ReadFile(t / "cfg/tool_channel_probe.json"); }

  enforce::testing::TempDir t;
  base::Time now = T0();
  std::unique_ptr<ToolChannelCache> cache_;
};

// Exec is stored second yet must come first in the file: rows are ordered by key, not by the time
// they were stored.
TEST_F(CacheTest, StoreWritesTheWholeFileSortedAndPrivate) {
  ToolChannelVerdict v = V("claude", "write", kCapable, "真调用");
  v.spent = 1500ms;
  cache().Store(Key("claude", "write"), v);
  ToolChannelVerdict e = V("claude", "exec", kIncompatible, "没调");
  e.tools = {"marrowbay_exec"};
  cache().Store(Key("claude", "exec"), e);
  const std::string file = File();
  EXPECT_NE(file.back(), '\n');
  EXPECT_LT(file.find(Key("claude", "exec")), file.find(Key("claude", "write")));
  auto parsed = base::ParseJson(file);
  ASSERT_TRUE(parsed.ok());
  const auto& w = (*parsed)[Key("claude", "write")];
  // This verdict has no tools, and the field is then left out, not written as an empty list.
  EXPECT_FALSE(w.contains("tools"));
  // Durations are stored as whole nanoseconds: 1500 ms is 1500 * 1000000.
  EXPECT_EQ(w["spent"], 1500000000);
  EXPECT_EQ(w["at"], "2027-01-15T16:00:00+08:00");
  // In alphabetical order "at" would come first, so this holds only while the fields of a row keep
  // the order they were written in.
  EXPECT_EQ(w.begin().key(), "kind");
  EXPECT_EQ((*parsed)[Key("claude", "exec")]["tools"][0], "marrowbay_exec");
  auto st = platform::StatPath(t / "cfg/tool_channel_probe.json");
  ASSERT_TRUE(st.ok());
  // The mask drops the file type bits; what remains must let the owner read and write and nobody
  // else do anything.
  EXPECT_EQ(st->mode & 0777, 0600u);
  // Another process reads it back.
  Reopen();
  auto [back, found] = cache().Load(Key("claude", "write"));
  ASSERT_TRUE(found);
  EXPECT_EQ(back.why, "真调用");
  EXPECT_EQ(back.spent, 1500ms);
  EXPECT_TRUE(back.at == T0());
}

TEST_F(CacheTest, CorruptOrForeignFilesAreNeverBelieved) {
  const std::string key = Key("claude", "write");
  const std::string path = t / "cfg/tool_channel_probe.json";
  fs::create_directories(t / "cfg");
  // A row filed under another kind's key, and a row with an unknown state.
  base::Json forged = base::Json::object();
  // The row is well formed and its state is a known one. Only its kind disagrees with the key it
  // sits under, and that alone must get it rejected.
  forged[key] = VerdictToJson(V("codex", "write", kCapable));
  forged[Key("claude", "exec")] = VerdictToJson(V("claude", "exec", "TOTALLY_FINE"));
  // The write returns an error that is empty on success, so ASSERT_FALSE means that the file was
  // written.
  ASSERT_FALSE(platform::WriteFileAtomic(path, base::WriteJson(forged)));
  EXPECT_FALSE(cache().Load(key).second);
  EXPECT_FALSE(cache().Load(Key("claude", "exec")).second);
  // Torn content: not believed, and the next store starts a fresh table.
  ASSERT_FALSE(platform::WriteFileAtomic(path, "{\"" + key + "\": {\"kind\":\"cla"));
  EXPECT_FALSE(cache().Load(key).second);
  cache().Store(Key("codex", "exec"), V("codex", "exec", kUnproven));
  auto rows = ParseToolChannelCacheFile(File());
  ASSERT_TRUE(rows);
  // A single row shows that nothing of the torn table was carried over into the new file.
  EXPECT_EQ(rows->size(), 1u);
  // A link in place of the file is not followed.
  fs::remove(path);
  // The target holds a row whose key, kind and state agree, so the miss below is due to the link
  // and not to the content.
  platform::WriteFileAtomic(t / "elsewhere.json", base::WriteJson(base::Json{{key, VerdictToJson(V("claude", "write", kCapable))}}));
  fs::create_symlink(t / "elsewhere.json", path);
  Reopen();
  EXPECT_FALSE(cache().Load(key).second);
}

TEST_F(CacheTest, CachedQueriesAndPartition) {
  EXPECT_EQ(ToolChannelCached(cache(), "claude", {{"read", true}}).why, "这一趟不需要受控通道");
  ToolChannelVerdict fresh = ToolChannelCached(cache(), "claude", {{"write", true}, {"exec", true}});
  EXPECT_EQ(fresh.state, kUnproven);
  // Both tiers are unproven, so the tie goes to write and the reason names that channel.
  EXPECT_EQ(fresh.why, "（逐档：write=UNPROVEN / exec=UNPROVEN）还没验过这一家的「write」通道");

  cache().Store(Key("claude", "write"), V("claude", "write", kCapable));
  cache().Store(Key("codex", "write"), V("codex", "write", kIncompatible, "没有工具"));
  cache().Store(Key("gemini", "write"), V("gemini", "write", kDefect, "我们的错"));
  now = now.Add(30min);  // the defect row is stale by now
  // Thirty minutes are 1800 s: codex's INCOMPATIBLE row is within its 21600 s and still counts,
  // while gemini's DEFECT row is past 1200 s and falls back to unproven. Kiro has no row, and
  // comes back in the caller's spelling.
  auto p = PartitionByToolChannelProbe(cache(), {"claude", "codex", "gemini", "Kiro"}, {{"write", true}});
  EXPECT_EQ(p.capable, std::vector<std::string>{"claude"});
  EXPECT_EQ(p.incompatible, std::vector<std::string>{"codex"});
  EXPECT_EQ(p.unproven, (std::vector<std::string>{"gemini", "Kiro"}));
  EXPECT_EQ(p.why["codex"], "没有工具");
  EXPECT_EQ(McpMechanismFingerprint("kiro"), "none");
}

TEST_F(CacheTest, ProvenSinceAndTheNotesOfARealRun) {
  const base::Time since = T0();
  now = T0().Add(1h);
  // Noted under " Claude " and asked for as "claude" below, so the kind has to be normalised on
  // the way in.
  NoteToolChannelUsed(cache(), " Claude ", "2.1", {"write"}, "真任务走通");
  auto [proven, note] = ToolChannelProvenSince(cache(), "claude", since);
  EXPECT_TRUE(proven);
  // The expected time goes through Local() as well, so the test does not depend on the zone of the
  // machine.
  EXPECT_EQ(note, "「write」通道在 " + base::FormatLayout(now.Local(), "01-02 15:04") + " 重新验过：真任务走通");
  EXPECT_FALSE(ToolChannelProvenSince(cache(), "claude", now).first) << "not newer than since";
  NoteToolChannelDropped(cache(), "claude", "2.1", {{"exec", true}}, "绕开了");
  // One dropped tier is enough to withdraw the proof for the whole kind, even though write was
  // proven a moment ago.
  EXPECT_EQ(ToolChannelProvenSince(cache(), "claude", since), (std::pair<bool, std::string>{false, ""}));
  auto [row, found] = cache().Load(Key("claude", "exec"));
  ASSERT_TRUE(found);
  EXPECT_EQ(row.stage, "run");
  EXPECT_EQ(row.kind, "claude");
  EXPECT_EQ(row.version, "2.1");
  // Nothing for an empty kind or no tier.
  NoteToolChannelUsed(cache(), " ", "", {"write"}, "x");
  NoteToolChannelDropped(cache(), "codex", "", {{"read", true}}, "x");
  EXPECT_FALSE(cache().Load(Key("codex", "write")).second);
}

// A call that answers true also spends one of the six places, and a refused call spends none. The
// window slides: at minute 60 the call of minute 0 falls out and the first query takes its place.
// The second is refused, because the calls of minutes 1 to 5 and the new one make six again.
TEST_F(CacheTest, BudgetOfSixAnHour) {
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(cache().BudgetLeft(T0().Add(i * 1min))) << i;
  EXPECT_FALSE(cache().BudgetLeft(T0().Add(10min)));
  EXPECT_FALSE(cache().BudgetLeft(T0().Add(59min)));
  EXPECT_TRUE(cache().BudgetLeft(T0().Add(60min)));
  EXPECT_FALSE(cache().BudgetLeft(T0().Add(60min)));
}

TEST_F(CacheTest, OneProbeAtATimePerKey) {
  const std::string key = Key("claude", "write");
  ASSERT_FALSE(cache().FreshOrEnter(key, "").second) << "nothing yet: the caller probes";
  // Needs a thread of its own: the call blocks while the key is held, and on the test's thread
  // Done would never be reached.
  auto second = std::async(std::launch::async, [&] { return cache().FreshOrEnter(key, ""); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the second caller waits";
  // Storing comes before Done so that the waiter finds the verdict when it wakes. In the other
  // order it could find no row and be told to probe as well.
  cache().Store(key, V("claude", "write", kCapable, "探过了"));
  cache().Done(key);
  auto [v, fresh] = second.get();
  EXPECT_TRUE(fresh);
  EXPECT_EQ(v.why, "探过了");
  // A probe that stored nothing lets the next caller probe.
  const std::string other = Key("codex", "exec");
  ASSERT_FALSE(cache().FreshOrEnter(other, "").second);
  auto next = std::async(std::launch::async, [&] { return cache().FreshOrEnter(other, ""); });
  // It does not matter whether the other thread is already waiting or only starts after this: the
  // key is free and has no row, so it becomes the prober. That is why the key needs a second Done
  // at the end.
  cache().Done(other);
  EXPECT_FALSE(next.get().second);
  cache().Done(other);
}

TEST_F(CacheTest, FingerprintsTouchNoDisk) {
  RegistrationEnv env = HostRegistrationEnv();
  env.tmp_dir = t / "tmp";
  env.home = t / "home";
  fs::create_directories(env.tmp_dir);
  SetRegistrationEnvForTest(env);
  // Without this, a fingerprint remembered from an earlier test could be returned, and the empty
  // directories below would prove nothing.
  ForgetMechanismFingerprints();
  // The config file appears as the placeholder <cfg>, not as a real path, so the fingerprint and
  // the cache keys made from it stay the same from run to run.
  EXPECT_EQ(McpMechanismFingerprint("claude"), "--mcp-config <cfg> --strict-mcp-config|env:");
  EXPECT_EQ(McpMechanismFingerprint("gemini"), "|env:GEMINI_CLI_HOME");
  EXPECT_EQ(McpMechanismFingerprint("qwen"), "|env:QWEN_HOME");
  EXPECT_EQ(McpMechanismFingerprint("kimi"), "|env:KIMI_CODE_HOME");
  EXPECT_EQ(McpMechanismFingerprint("opencode"), "|env:OPENCODE_CONFIG_CONTENT");
  EXPECT_EQ(McpMechanismFingerprint("pi"), "unsupported");
  EXPECT_EQ(McpMechanismFingerprint("codex").rfind("-c mcp_servers.marrowbay.command='vantrel' -c ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(env.tmp_dir)) << "no temporary homes or overlays were made";
  // Unlike tmp_dir, home was not created by the test, so it must still be missing.
  EXPECT_FALSE(fs::exists(env.home));
  // The override outlives the fixture and has to be cleared by hand. The checks above are EXPECTs,
  // which let a failing test go on to this line.
  SetRegistrationEnvForTest(std::nullopt);
}

}  // namespace
}  // namespace toolchannel
