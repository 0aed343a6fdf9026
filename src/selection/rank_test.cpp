#include "selection/rank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "selection/explain.h"

namespace selection {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

const base::Time kNow = base::Time::FromUnix(1773122400, 0, 8 * 3600);  // 2026-03-10 14:00 +08:00

struct Fixture {
  std::vector<RuntimeCapability> caps;
  std::vector<RuntimeState> states;
  std::vector<Candidate> Candidates(std::vector<bool> preferred = {}) const {
    std::vector<Candidate> out;
    for (size_t i = 0; i < caps.size(); ++i) {
      Candidate c{&caps[i], &states[i]};
      if (i < preferred.size()) c.Preferred = preferred[i];
      out.push_back(c);
    }
    return out;
  }
  void Add(const std::string& id, int coding, nanoseconds age = seconds(1)) {
    RuntimeCapability c;
    c.RuntimeID = id;
    c.Coding = coding;
    caps.push_back(c);
    RuntimeState s;
    s.RuntimeID = id;
    s.DeviceID = "dev-1";
    s.GeneratedAt = kNow.Add(-age);
    states.push_back(s);
  }
};

std::vector<std::string> Ids(const RoutingDecision& d) {
  std::vector<std::string> out;
  for (const auto& c : d.Candidates) out.push_back(c.RuntimeID + ":" + c.Role);
  return out;
}

TEST(RankTest, ProfilesAndWeights) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Dev ", "coding"}, {"code", "coding"}, {"DEVELOPMENT", "coding"}, {"doc", "office"}, {"document", "office"},
      {"infra", "ops"},    {"mobile", "device"}, {"research", "research"}, {"", "default"}, {"chat", "default"}};
  for (const auto& [type, profile] : cases) EXPECT_EQ(ProfileFor(type), profile) << type;
  EXPECT_EQ(WeightsFor("coding").Session, 35);
  EXPECT_EQ(WeightsFor("research").Research, 35);
  EXPECT_EQ(WeightsFor("office").Office, 35);
  EXPECT_EQ(WeightsFor("nonsense").SuccessRate, WeightsFor("default").SuccessRate);
}

TEST(RankTest, OrderRolesAndTies) {
  Fixture f;
  f.Add("zeta", 50);
  f.Add("alpha", 50);
  f.Add("mid", 40);
  // Equal scores: byte order of the id decides; the third is dropped
  // without a skip when only one backup is wanted.
  auto d = Rank(nullptr, f.Candidates(), {}, kNow, 1, seconds(90));
  EXPECT_THAT(Ids(d), ElementsAre("alpha:primary", "zeta:backup"));
  EXPECT_TRUE(d.Skipped.empty());
  EXPECT_EQ(d.Primary()->RuntimeID, "alpha");
  EXPECT_EQ(d.Backups().size(), 1u);
  EXPECT_EQ(d.Policy, "rank/v1-2026-08-17");
  // A maximum of 0 means two backups.
  EXPECT_THAT(Ids(Rank(nullptr, f.Candidates(), {}, kNow, 0, seconds(90))),
              ElementsAre("alpha:primary", "zeta:backup", "mid:backup"));
  // Preferred adds 1000 whatever the profile.
  ExecutionRequirements research;
  research.TaskType = "research";
  auto p = Rank(&research, f.Candidates({false, false, true}), {}, kNow, 2, seconds(90));
  EXPECT_EQ(p.Primary()->RuntimeID, "mid");
}

TEST(RankTest, FreshnessWindow) {
  RuntimeState s;
  s.DeviceID = "d";
  const auto ttl = seconds(90);
  s.GeneratedAt = kNow.Add(seconds(3));
  EXPECT_TRUE(s.Fresh(kNow, ttl));
  s.GeneratedAt = kNow.Add(seconds(6));
  EXPECT_FALSE(s.Fresh(kNow, ttl));
  EXPECT_EQ(s.StaleReason(kNow, ttl), "状态来自未来 6s（超出容忍的 5s）—— 那台机器时间可能设错了");
  s.GeneratedAt = kNow.Add(-ttl);
  EXPECT_TRUE(s.Fresh(kNow, ttl));
  EXPECT_EQ(s.StaleReason(kNow, ttl), "");
  s.GeneratedAt = kNow.Add(-ttl - nanoseconds(1));
  EXPECT_FALSE(s.Fresh(kNow, ttl));
  EXPECT_EQ(s.StaleReason(kNow, ttl), "状态已过期：1m30s 前生成，保质期 1m30s");
  EXPECT_EQ(s.StaleReason(kNow, seconds(0)), "调用方未给 TTL —— 不校验新鲜度这条路已经出过事，按不可用处理");
  s.GeneratedAt = base::Time{};
  EXPECT_EQ(s.StaleReason(kNow, ttl), "状态没有 GeneratedAt —— 无法判断新鲜度，按不可用处理");
}

TEST(RankTest, StaleAndMissingCandidates) {
  Fixture f;
  f.Add("old", 90, seconds(100));  // older than the 90 s default TTL
  f.Add("ok", 10);
  std::vector<Candidate> cands = f.Candidates();
  RuntimeCapability ghost;
  ghost.RuntimeID = "ghost";
  cands.push_back({&ghost, nullptr});  // no state: ignored, not skipped
  RouteSkip earlier{"codex", "eligibility", "quota_exhausted", "额度", kNow.Add(seconds(60)), ""};
  auto d = Rank(nullptr, cands, {earlier}, kNow, 2, seconds(0));
  EXPECT_THAT(Ids(d), ElementsAre("ok:primary"));
  ASSERT_EQ(d.Skipped.size(), 2u);
  EXPECT_EQ(d.Skipped[0].RuntimeID, "codex");
  EXPECT_EQ(d.Skipped[1].FailureClass, "state_stale");
  EXPECT_EQ(d.Skipped[1].Detail, "dev-1：状态已过期：1m40s 前生成，保质期 1m30s");

  auto empty = Rank(nullptr, {}, {}, kNow, 2, seconds(90));
  ASSERT_EQ(empty.Skipped.size(), 1u);
  EXPECT_EQ(empty.Skipped[0].RuntimeID, "-");
  EXPECT_EQ(empty.Skipped[0].FailureClass, "capability_missing");
  EXPECT_TRUE(empty.Candidates.empty());
  EXPECT_EQ(empty.Primary(), nullptr);
}

TEST(RankTest, ScoreReasons) {
  RuntimeCapability cap;
  cap.RuntimeID = "claude";
  cap.Coding = 50;
  cap.Task = {{"web", "yes"}, {"search", "yes"}, {"pdf", "yes"}, {"docx", "maybe"}};
  RuntimeState st;
  st.Health = "ready";
  st.QuotaHeadroom = 0.5;
  st.ErrorRate = 0.25;
  st.CooldownUntil = kNow.Add(std::chrono::minutes(30));
  st.Concurrency = 2;
  st.MaxConcurrency = 2;
  const auto w = WeightsFor("default");
  auto s = Score(nullptr, cap, st, true, false, "default", -1, w, kNow);
  EXPECT_THAT(s.reasons, ElementsAre("+20 能力契合（coding=50）", "+15 上一趟的会话就在它这儿（换家等于丢上下文）",
                                     "+0 同类任务上还没有历史（不给分也不扣分）", "+2 研究能力 2/4 已验证",
                                     "+1 办公能力 1/5 已验证", "+10 健康探测答得出来", "+5 额度余量 50%",
                                     "-5 近期错误率 25%", "-30 还在冷却里（到 " + LocalClock(*st.CooldownUntil) + "）",
                                     "-10 并发已满（2/2）"));
  EXPECT_DOUBLE_EQ(s.score, 20 + 15 + 2.5 + 1 + 10 + 5 - 5 - 30 - 10);
  EXPECT_EQ(cap.TaskLevel("docx"), "unknown");

  // A success rate of exactly one half and no quota news add nothing.
  RuntimeState bare;
  auto b = Score(nullptr, cap, bare, false, false, "coding", 0.5, WeightsFor("coding"), kNow);
  EXPECT_THAT(b.reasons, ElementsAre("+20 能力契合（coding=50）", "+0 办公能力 1/5 已验证"));
  bare.QuotaHeadroom = 0;
  b = Score(nullptr, cap, bare, false, false, "ops", 0.9, WeightsFor("ops"), kNow);
  EXPECT_THAT(b.reasons, ElementsAre("+10 同类任务成功率 90%", "+1 办公能力 1/5 已验证"));
}

TEST(RankTest, Round2) {
  EXPECT_EQ(Round2(20.004), 20);
  EXPECT_EQ(Round2(12.345), 12.35);
  EXPECT_EQ(Round2(-1.234), -1.22);
}

TEST(RankTest, StateJsonRoundTrip) {
  RuntimeState s;
  s.RuntimeID = "codex";
  s.DeviceID = "cli-box";
  s.Status = "COOLDOWN";
  s.Installed = s.Enabled = true;
  s.Health = "ready";
  s.QuotaHeadroom = -1;
  s.LatencyP50 = std::chrono::milliseconds(1500);
  s.CooldownUntil = kNow.Add(std::chrono::minutes(30));
  s.GeneratedAt = kNow;
  const std::string text = base::WriteJson(ToJson(s));
  EXPECT_EQ(text,
            R"({"runtime_id":"codex","device_id":"cli-box","status":"COOLDOWN","installed":true,"enabled":true,)"
            R"("authenticated":false,"health":"ready","latency_p50":1500000000,"quota_headroom":-1,)"
            R"("cooldown_until":"2026-03-10T14:30:00+08:00","circuit_state":"CLOSED","concurrency":0,)"
            R"("max_concurrency":0,"generated_at":"2026-03-10T14:00:00+08:00"})");
  auto back = RuntimeStateFromJson(*base::ParseJson(text));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(base::WriteJson(ToJson(*back)), text);
  EXPECT_FALSE(RuntimeStateFromJson(*base::ParseJson(R"({"installed":"yes"})")).ok());
}

}  // namespace
}  // namespace selection
