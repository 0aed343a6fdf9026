/*
 * Checks that the deny list stays the same whatever is granted, and that two ways of matching a
 * command against it agree. DenyMatches takes a spelled-out list, while DenyMatchesIn works from
 * the grant and the environment, so the cases feed both the same segments. The remaining cases
 * cover the bare names taken from the list and the tiers a task may add to its device.
 */
#include "vocab/tool_patterns.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vocab {
namespace {

TEST(DeniedToolPatterns, SameForEveryGrant) {
  const auto& none = DeniedToolPatternsBase({});
  // The exact size and the first entry pin the list, so adding or removing a pattern means
  // updating this number too.
  EXPECT_EQ(none.size(), 1944u);
  EXPECT_EQ(DeniedToolPatternsBase({{"danger", true}, {"sysops", true}}), none);
  EXPECT_EQ(none.front(), "Bash(cat ~/.aws:*)");
}

TEST(DenyMatches, Commands) {
  const auto& list = DeniedToolPatternsBase({});
  struct Case {
    const char* cmd;
    bool hit;
  } cases[] = {
      {"cd app && sudo make install", true}, {"Git Push -F origin", true},
      {"git push --force-with-lease", true}, {"cat ~/.aws/credentials", true},
      {"cat $HOME/.aws/credentials", false}, {"kubectl get secrets -A", true},
      {"rmdir x", true},                     {"git push origin main", false},
      {"ls -la", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DenyMatches(list, c.cmd), c.hit) << c.cmd;
  // Neither entry has the full "Bash(...)" form, so both are passed over and even a matching
  // command gives no hit.
  EXPECT_FALSE(DenyMatches({"rm:*", "Bash(x"}, "rm -rf /"));
  EXPECT_TRUE(DenyMatches({"Bash(ls -la)"}, "LS -la"));
  // Without ":*" the pattern covers the whole segment only; one more argument is enough to miss.
  EXPECT_FALSE(DenyMatches({"Bash(ls -la)"}, "ls -la x"));
}

// DenyMatchesIn matches the base list without spelling it out: around the
// key of every pattern it agrees with matching the spelled-out list.
TEST(DenyMatches, KeyedMatchingAgreesWithTheList) {
  const auto& list = DeniedToolPatternsBase({});
  CommandEnv env;
  int hits = 0;
  for (const auto& p : list) {
    // Cuts the five characters of "Bash(" and the closing parenthesis: "Bash(cat ~/.aws:*)" leaves
    // "cat ~/.aws:*", and the next line leaves "cat ~/.aws".
    std::string_view body = std::string_view(p).substr(5, p.size() - 6);
    if (body.size() >= 2 && body.substr(body.size() - 2) == ":*") body.remove_suffix(2);
    std::string key(body);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // The variants sit on both sides of a match: the key itself, three longer forms, one character
    // short, one character in front, and a later segment of a chained command.
    for (const std::string& seg : {key, key + "/x", key + "x", key + " y", key.substr(0, key.size() - 1),
                                   "x" + key, "cd a && " + key + "/b"}) {
      bool want = DenyMatches(list, seg);
      EXPECT_EQ(DenyMatchesIn({}, env, seg), want) << p << " | " << seg;
      hits += want;
    }
  }
  // Guards against an empty agreement in which both matchers answer false throughout.
  EXPECT_GT(hits, static_cast<int>(list.size()));
}

TEST(DenyMatches, AbsolutePathForms) {
  CommandEnv env;
  env.search_dirs = {"/bin", "/usr/bin"};
  std::string rm = env.LookPath("rm");
  // An empty path would turn the command below into " -rf x", so the test stops here when neither
  // folder holds rm.
  ASSERT_FALSE(rm.empty());
  EXPECT_TRUE(DenyMatchesIn({}, env, rm + " -rf x"));
  auto list = DeniedToolPatternsIn({}, env);
  EXPECT_TRUE(DenyMatches(list, rm + " -rf x"));
  // This folder is not in search_dirs, so its rm has no absolute-path form to match.
  EXPECT_FALSE(DenyMatchesIn({}, env, "/opt/elsewhere/rm -rf x"));
}

TEST(DeniedCommandHeads, Names) {
  auto heads = DeniedCommandHeads({});
  EXPECT_TRUE(std::is_sorted(heads.begin(), heads.end()));
  for (const char* h : {"sudo", "rm", "git", "cat", "kubectl", "brew", "kill", "ssh"}) {
    EXPECT_TRUE(std::binary_search(heads.begin(), heads.end(), h)) << h;
  }
  for (const auto& h : heads) EXPECT_EQ(h.find('/'), std::string::npos) << h;
}

TEST(AllowedToolPatternsFor, TaskOnlyTiers) {
  ScopedPerms p;
  p.TaskID = "t1";
  p.Device = {{"read", true}};
  p.Task = {{"exec", true}};
  auto r = AllowedToolPatternsFor(p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::vector<PermKey>{PermKey("exec")});
  p.Task["danger"] = true;
  EXPECT_FALSE(AllowedToolPatternsFor(p).ok());
  // Restores the grant accepted above, so the cleared TaskID alone accounts for the failure.
  p.Task = {{"exec", true}};
  p.TaskID.clear();
  EXPECT_FALSE(AllowedToolPatternsFor(p).ok());
}

}  // namespace
}  // namespace vocab
