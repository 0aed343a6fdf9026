/*
 * Checks the platform profiles, the scan for unknown rule tools, and the permission and network
 * notes, which live in a separate module. Inputs vary letter case and blanks to show which lookups
 * normalize their argument and which take it exactly. Table sizes are pinned as well, so adding or
 * removing an entry means updating the numbers here.
 */
#include "runtimes/packages.h"

#include <gtest/gtest.h>

#include "runtimes/capabilities.h"
#include "runtimes/permission_notes.h"

namespace runtimes {
namespace {

// Row order is part of the contract and is checked first. The cases then cover each listed system
// and one unlisted name, which must come back normalized.
TEST(Packages, PlatformProfiles) {
  std::vector<std::string> order;
  for (const auto& row : PlatformCapabilityOverlays()) order.push_back(row.os);
  EXPECT_EQ(order, (std::vector<std::string>{"darwin", "windows", "linux"}));

  struct Case {
    std::string name, profile;
    CapLevel cancel;
  } cases[] = {{" Windows ", "windows", CapLevel::kUnenforceable},
               {"darwin", "darwin", CapLevel::kYes},
               {"LINUX", "linux", CapLevel::kUnknown},
               {" FreeBSD", "freebsd", CapLevel::kUnknown}};
  for (const auto& c : cases) {
    auto [name, caps] = PlatformProfileFor(c.name);
    EXPECT_EQ(name, c.profile);
    // ASSERT rather than EXPECT: a wrong size ends the test before at("cancel") could throw on a
    // missing key.
    ASSERT_EQ(caps.size(), 1u) << c.name;
    EXPECT_EQ(caps.at("cancel").level, c.cancel) << c.name;
  }
  EXPECT_EQ(PlatformProfileFor("windows").second.at("cancel"), PlatformCancelFact(platform::Os::kWindows));
  EXPECT_EQ(PlatformProfileFor(" FreeBSD").second.at("cancel").why,
            "这个平台（freebsd）在本仓库里没有对应的进程组实现记录：procgroup_* 只分了 !windows 与 windows 两份，"
            "没验过的平台停在 unknown，不猜一个乐观值");
}

// Row two reports Bash once although it returns as a separate argument. In row three --model
// closes the list, so Foo is skipped, and the second rule flag finds only a known tool, an empty
// piece and a repeat of WebFetch. Row four has no rule flag, so nothing is read as a rule.
TEST(Packages, UnknownPermissionRuleTools) {
  std::set<std::string, std::less<>> vocab = {"Read", "Edit"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> unknown;
  } cases[] = {
      {{"--allowedTools", "Read,Bash(git log:*)"}, {"Bash(git log:*)"}},
      {{"--ALLOWED-TOOLS", " Bash ( x ) , Grep", "Bash"}, {"Bash ( x )", "Grep"}},
      {{"--disallowedTools", "WebFetch", "--model", "Foo", "--disallowed-tools", "Edit,,WebFetch(x)"}, {"WebFetch"}},
      {{"Foo", "--verbose", "Bar"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(UnknownPermRuleTools(c.args, vocab), c.unknown) << c.args[0];
}

TEST(PermissionNotes, ExplanationsAndNetworkReach) {
  EXPECT_EQ(PermissionLandingNoteKeys().size(), 23u);
  std::string e = PermissionEnforcementExplanation("codex", "push", "无", "理由");
  EXPECT_EQ(e, "命令行落点：无；档位理由：理由。" + PermissionLandingNote("codex", "push"));
  EXPECT_FALSE(PermissionLandingNote("codex", "push").empty());
  // No note exists for this tier, so the text ends after the reason, without the joining full
  // stop.
  EXPECT_EQ(PermissionEnforcementExplanation("codex", "sysops", "无", "理由"), "命令行落点：无；档位理由：理由");
  EXPECT_FALSE(PermissionLandingNote("generic", "read").empty());
  EXPECT_TRUE(PermissionLandingNote("Codex", "push").empty());  // keys are exact

  EXPECT_TRUE(RuntimeNeedsOwnNetwork(" Claude "));
  // A kind outside the known list still counts as reaching its model.
  EXPECT_TRUE(RuntimeNeedsOwnNetwork("mytool"));
  EXPECT_FALSE(RuntimeNeedsOwnNetwork("  "));
  EXPECT_EQ(OwnNetworkRuntimeKinds().size(), 14u);

  EXPECT_EQ(WebBoundaryHeadsUp(" codex ", {"read", "write"}, true),
            "「访问互联网」这一档没批：codex 连自己的模型不受影响（那是 control plane，边界不断它），但内核层分不开两者 "
            "⇒ web / push 证不出被拦住 ⇒ 这一笔如实记账，任务照常派给它跑（真正的硬阻断只有凭据外泄与越界写工作区外两类）");

  // These four cases each have one reason for silence: web granted, push granted, boundary off,
  // and an empty kind.
  EXPECT_TRUE(WebBoundaryHeadsUp("claude", {"read", "web"}, true).empty());
  EXPECT_TRUE(WebBoundaryHeadsUp("claude", {"push"}, true).empty());
  EXPECT_TRUE(WebBoundaryHeadsUp("claude", {}, false).empty());
  EXPECT_TRUE(WebBoundaryHeadsUp("", {}, true).empty());
}

}  // namespace
}  // namespace runtimes
