/*
 * Checks the rules of MemoryStore in memory, without files: which records Validate refuses, when
 * Put lets a new record displace a verified fact, and when an assumption may back one. The
 * conflict test puts the same old fact into a fresh store for each row of its table, then reads
 * back both records, so each row differs only in the incoming one. Fixed times from At make the
 * comparisons of verification time exact.
 */
#include "workforce/memory_store.h"

#include <gtest/gtest.h>

namespace workforce {
namespace {

// Counts seconds from a fixed base, so At(1) is exactly one second later than At(0).
base::Time At(int64_t sec) { return base::Time::FromUnix(1700000000 + sec, 0); }

// The subject is the same for all records, which is what lets the conflict check compare them.
MemoryRecord Rec(std::string id, std::string type, std::string stmt, std::string authority = "user",
                 std::string evidence = "") {
  MemoryRecord r;
  r.ID = std::move(id);
  r.Type = std::move(type);
  r.Subject = "login";
  r.Statement = std::move(stmt);
  r.Authority = std::move(authority);
  r.EvidenceRef = std::move(evidence);
  r.CreatedAt = At(0);
  return r;
}

// Rows that break several rules at once pin the order of the checks: the first has a blank id and
// an unknown type, and the id error must win. An empty want means the record is accepted.
TEST(MemoryRecord, ValidateInOrder) {
  struct Case {
    MemoryRecord rec;
    std::string want;
    const char* kind;
  };
  MemoryRecord no_subject = Rec("a", "FACT", "x");
  no_subject.Subject = " ";
  const Case cases[] = {
      {Rec(" ", "nonsense", ""), "zovadu1: 记忆缺 id", ""},
      {Rec("a", "fact", ""), "zovadu1: 未知的记忆种类: \"fact\"", kErrUnknownMemoryType},
      {no_subject, "zovadu1: 记忆缺 subject —— 没有它就检测不出冲突", ""},
      {Rec("a", "VERIFIED_FACT", "x", "user", " "), "zovadu1: VERIFIED_FACT 必须带 evidence_ref: a",
       kErrVerifiedFactNeedsEvidence},
      {Rec("a", "VERIFIED_FACT", "x", "", "ref"), "zovadu1: a 是 VERIFIED_FACT 但 authority= 太弱", ""},
      {Rec("a", "VERIFIED_FACT", "x", "someone", "ref"), "zovadu1: a 是 VERIFIED_FACT 但 authority=someone 太弱", ""},
      {Rec("a", "VERIFIED_FACT", "x", "sub_agent_self_report", "ref"), "", ""},
      {Rec("a", "HYPOTHESIS", "x", ""), "", ""},
  };
  for (const auto& c : cases) {
    base::Error err = Validate(c.rec);
    EXPECT_EQ(err.message(), c.want) << c.rec.ID << " " << c.rec.Type;
    // An empty kind means that no kind is expected for that row, so only the message is compared.
    if (*c.kind != '\0') {
      EXPECT_TRUE(err.Is(c.kind)) << c.want;
    }
  }
}

TEST(MemoryStore, ConflictsWithAVerifiedFact) {
  struct Case {
    const char* name;
    MemoryRecord incoming;
    bool conflict;
    const char* old_status;
  };
  auto verified_later = Rec("n", "VERIFIED_FACT", "登录走 OAuth", "authoritative_doc", "ci#2");
  // The old fact is verified at At(0) with equal strength, so this single second decides; at the
  // same time, or with no times set, the old fact stays.
  verified_later.VerifiedAt = At(1);
  auto verified_same_time = verified_later;
  verified_same_time.VerifiedAt = At(0);
  auto verified_no_times = Rec("n", "VERIFIED_FACT", "登录走 OAuth", "authoritative_doc", "ci#2");
  const Case cases[] = {
      {"fact without evidence", Rec("n", "FACT", "登录走 OAuth"), true, "ACTIVE"},
      {"decision with new evidence but weaker", Rec("n", "DECISION", "改走 OAuth", "sub_agent_self_report", "x"), true,
       "ACTIVE"},
      {"fact with new evidence and equal strength", Rec("n", "FACT", "登录走 OAuth", "authoritative_doc", "x"), true,
       "ACTIVE"},
      {"stronger verified fact with new evidence", Rec("n", "VERIFIED_FACT", "登录走 OAuth", "user", "ci#2"), false,
       "SUPERSEDED"},
      {"same evidence is no new evidence", Rec("n", "VERIFIED_FACT", "登录走 OAuth", "user", "ci#1"), true, "ACTIVE"},
      {"equal strength, verified one second later", verified_later, false, "SUPERSEDED"},
      {"equal strength, verified at the same time", verified_same_time, true, "ACTIVE"},
      {"equal strength, no verification times", verified_no_times, true, "ACTIVE"},
      {"same statement up to blanks", Rec("n", "FACT", "  登录走密码  "), false, "ACTIVE"},
      {"hypotheses are never checked", Rec("n", "HYPOTHESIS", "登录走 OAuth"), false, "ACTIVE"},
      {"failed attempts are never checked", Rec("n", "FAILED_ATTEMPT", "登录走 OAuth"), false, "ACTIVE"},
  };
  for (const auto& c : cases) {
    MemoryStore s;
    auto old = Rec("old", "VERIFIED_FACT", "登录走密码", "authoritative_doc", "ci#1");
    old.VerifiedAt = At(0);
    ASSERT_TRUE(s.Put(old).ok());
    base::Error err = s.Put(c.incoming);
    EXPECT_EQ(err.Is(kErrConflictsWithVerifiedFact), c.conflict) << c.name << ": " << err.message();
    EXPECT_EQ(s.Find("old")->Status, c.old_status) << c.name;
    const MemoryRecord* n = s.Find("n");
    ASSERT_NE(n, nullptr) << c.name;  // stored in every case, conflicts included
    if (c.conflict) {
      EXPECT_EQ(err.message(), "zovadu1: 与已验证事实冲突，且新结论的证据不够强: n 与 old 冲突") << c.name;
      EXPECT_EQ(n->Status, "CONFLICT_WITH_VERIFIED_FACT") << c.name;
      EXPECT_EQ(s.Conflicts().size(), 1u) << c.name;
      // ByType returns active records only, so a conflicting record must not appear among them
      // although it is stored.
      for (const auto& active : s.ByType(c.incoming.Type)) EXPECT_NE(active.ID, "n") << c.name;
    } else {
      EXPECT_EQ(n->Status, "ACTIVE") << c.name;
    }
    if (std::string(c.old_status) == "SUPERSEDED") {
      EXPECT_EQ(n->Supersedes, "old") << c.name;
    }
  }
}

// The first attempt reuses the assumption's evidence, "chat", and must store nothing; the same
// record passes once it cites ci#9.
TEST(MemoryStore, AssumptionsNeedNewEvidence) {
  MemoryStore s;
  ASSERT_TRUE(s.Put(Rec("guess", "ASSUMPTION", "也许走 OAuth", "user", "chat")).ok());
  auto promote = Rec("proof", "VERIFIED_FACT", "走 OAuth", "user", "chat");
  promote.Supersedes = "guess";
  base::Error err = s.Put(promote);
  EXPECT_TRUE(err.Is(kErrAssumptionNeedsNewEvidence));
  EXPECT_EQ(err.message(), "zovadu1: ASSUMPTION 不能自动升级为 VERIFIED_FACT，必须有新证据: guess → proof");
  EXPECT_EQ(s.Find("proof"), nullptr);
  promote.EvidenceRef = "ci#9";
  ASSERT_TRUE(s.Put(promote).ok());
  // Being named in Supersedes does not change the assumption. Only a verified fact that loses a
  // conflict gets the superseded status.
  EXPECT_EQ(s.Find("guess")->Status, "ACTIVE");
  // The evidence is "chat" again, but Supersedes names an unknown id, so the assumption rule does
  // not apply. The statement equals that of "proof", so there is no conflict either.
  auto dangling = Rec("other", "VERIFIED_FACT", "走 OAuth", "user", "chat");
  dangling.Supersedes = "nobody";
  EXPECT_TRUE(s.Put(dangling).ok());
}

TEST(MemoryStore, ReplaceByIdAndReadBack) {
  MemoryStore s;
  // The lambda captures nothing, which lets it convert to the plain function pointer the store
  // keeps.
  s.SetClockForTest([] { return At(42); });
  auto r = Rec("b", "FACT", "one");
  // A zero creation time makes Put ask the clock, hence At(42) below; a time already set is kept.
  r.CreatedAt = base::Time();
  ASSERT_TRUE(s.Put(r).ok());
  EXPECT_EQ(s.Find("b")->CreatedAt, At(42));
  ASSERT_TRUE(s.Put(Rec("b", "FACT", "two")).ok());
  ASSERT_TRUE(s.Put(Rec("a", "FACT", "three")).ok());
  EXPECT_EQ(s.size(), 2u);
  auto facts = s.ByType("FACT");
  ASSERT_EQ(facts.size(), 2u);
  // "a" was stored last but comes first, since results follow the id and not the order of
  // insertion.
  EXPECT_EQ(facts[0].ID, "a");
  EXPECT_EQ(facts[1].Statement, "two");
  EXPECT_TRUE(s.ByType("fact").empty());
  EXPECT_TRUE(s.ByType("DECISION").empty());
  facts[0].Statement = "changed";  // a copy
  EXPECT_EQ(s.Find("a")->Statement, "three");
}

}  // namespace
}  // namespace workforce
