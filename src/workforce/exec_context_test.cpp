#include "workforce/exec_context.h"

#include <gtest/gtest.h>

namespace workforce {
namespace {

using Strings = std::vector<std::string>;

MemoryRecord Rec(std::string id, std::string type, std::string stmt, int64_t at) {
  MemoryRecord r;
  r.ID = std::move(id);
  r.Type = std::move(type);
  r.Subject = "s-" + r.ID;
  r.Statement = std::move(stmt);
  r.Authority = "user";
  r.EvidenceRef = "ref";
  r.CreatedAt = base::Time::FromUnix(1700000000 + at, 0);
  r.Status = "ACTIVE";
  return r;
}

TEST(RankedStatements, RelevanceThenRecencyThenId) {
  std::vector<MemoryRecord> recs = {Rec("a", "FACT", "old", 1), Rec("b", "FACT", "newest", 5),
                                    Rec("c", "FACT", "tie one", 3), Rec("d", "FACT", "tie two", 3)};
  EXPECT_EQ(RankedStatements(recs, ""), (Strings{"newest", "tie one", "tie two", "old"}));
  std::vector<MemoryRecord> hits = {Rec("a", "FACT", "修复了构建", 9), Rec("b", "FACT", "登录接口的 bug 已修复", 1)};
  EXPECT_EQ(RankedStatements(hits, "修复 登录 bug"), (Strings{"登录接口的 bug 已修复", "修复了构建"}));
}

TEST(RelevanceScore, Words) {
  struct Case {
    const char* stmt;
    const char* query;
    int want;
  };
  const Case cases[] = {
      {"a bug here", "a bug", 1},       // one ASCII letter never counts
      {"登录失败", "登", 1},            // one Chinese character does
      {"bug fixed", "bug bug", 2},      // repeats count
      {"BUG fixed", "bug", 0},          // letter case counts
      {"anything", "   ", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(RelevanceScore(c.stmt, c.query), c.want) << c.query;
}

TEST(BuildExecutionContext, SectionsCapsAndDropped) {
  MemoryStore mem;
  for (int i = 0; i < 20; ++i) mem.Insert(Rec("v" + std::to_string(100 + i), "VERIFIED_FACT", "f" + std::to_string(i), i));
  for (int i = 0; i < 3; ++i) mem.Insert(Rec("d" + std::to_string(i), "DECISION", "d", i));
  for (int i = 0; i < 11; ++i) mem.Insert(Rec("x" + std::to_string(i), "FAILED_ATTEMPT", "x", i));
  auto superseded = Rec("v999", "VERIFIED_FACT", "gone", 99);
  superseded.Status = "SUPERSEDED";
  mem.Insert(superseded);
  Strings artifacts(25, "a.md");

  ExecutionContextInput in;
  in.Memory = &mem;
  in.Artifacts = artifacts;
  ExecutionContext ctx = BuildExecutionContext(in);
  EXPECT_EQ(ctx.VerifiedFacts.size(), 12u);
  EXPECT_EQ(ctx.VerifiedFacts.front(), "f19");
  EXPECT_EQ(ctx.Decisions.size(), 3u);
  EXPECT_EQ(ctx.FailedAttempts.size(), 10u);
  EXPECT_EQ(ctx.Artifacts.size(), 20u);
  EXPECT_EQ(ctx.Dropped, (std::map<std::string, int>{{"verified_facts", 8}, {"failed_attempts", 1}, {"artifacts", 5}}));

  in.ContextRequirements = {"decisions"};
  ctx = BuildExecutionContext(in);
  EXPECT_TRUE(ctx.VerifiedFacts.empty());
  EXPECT_TRUE(ctx.FailedAttempts.empty());
  EXPECT_EQ(ctx.Dropped, (std::map<std::string, int>{{"artifacts", 5}}));

  in.ContextRequirements.clear();
  in.MaxVerifiedFacts = 5;  // the other caps stand as given: zero means uncut
  ctx = BuildExecutionContext(in);
  EXPECT_EQ(ctx.VerifiedFacts.size(), 5u);
  EXPECT_EQ(ctx.FailedAttempts.size(), 11u);
  EXPECT_EQ(ctx.Artifacts.size(), 25u);
  EXPECT_EQ(ctx.Dropped, (std::map<std::string, int>{{"verified_facts", 15}}));

  ExecutionContextInput none;
  none.Goal = "g";
  none.Artifacts = artifacts;
  ctx = BuildExecutionContext(none);
  EXPECT_EQ(ctx.Goal, "g");
  EXPECT_TRUE(ctx.VerifiedFacts.empty());
  EXPECT_EQ(ctx.Dropped, (std::map<std::string, int>{{"artifacts", 5}}));
}

TEST(ContainsSecret, MarkersAndTokenPrefixes) {
  const std::pair<const char*, bool> cases[] = {
      {"Authorization: Bearer abc.def", true},
      {"the password is long", false},
      {"PassWord=hunter2", true},
      {"myapi_key=1", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"use sk- as the prefix", false},   // the bare prefix
      {"task-sk-abc", false},             // inside a word
      {"密钥sk-abcdef", true},            // right after a Chinese character
      {"key ghp_abc123", true},
      {"AKIAIOSFODNN7EXAMPLE", true},
      {"S\xe2\x84\xaa-abc", true},        // the Kelvin sign lower-cases to k
      {"xoxb-", false},
      {"credential_reference: vault://x", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ContainsSecret(text), want) << text;
}

}  // namespace
}  // namespace workforce
