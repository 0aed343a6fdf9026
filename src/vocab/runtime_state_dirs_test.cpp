/*
 * Exercises state folder ownership, deletion coverage, build-output path matching and toolchain
 * root lookup. The operating system is passed in where paths are joined, so Windows and Linux
 * forms are both checked on one host. Deletion cases vary one input at a time, such as the granted
 * tiers, the boundary or the root list, to show which one changes the verdict.
 */
#include "vocab/runtime_state_dirs.h"

#include <gtest/gtest.h>

#include "vocab/build_output.h"
#include "vocab/toolchain_roots.h"

namespace vocab {
namespace {

using platform::Os;

TEST(StateDirOwnedByOther, Owners) {
  const std::string h = "/home/ana";
  EXPECT_FALSE(StateDirOwnedByOther(h + "/.gemini/x", "gemini", h, Os::kLinux).foreign);
  // agy is the second owner of .gemini, so this fails if only the first owner is considered.
  EXPECT_FALSE(StateDirOwnedByOther(h + "/.gemini/x", "agy", h, Os::kLinux).foreign);
  auto f = StateDirOwnedByOther(h + "/.gemini/x", "claude", h, Os::kLinux);
  EXPECT_TRUE(f.foreign);
  EXPECT_EQ(f.folder, h + "/.gemini");
  EXPECT_EQ(f.owners, (std::vector<std::string>{"gemini", "agy"}));
  EXPECT_TRUE(StateDirOwnedByOther(h + "/.config/opencode/a", "codex", h, Os::kLinux).foreign);
  EXPECT_FALSE(StateDirOwnedByOther(h + "/.config/opencode/a", "opencode", h, Os::kLinux).foreign);
  // Only the opencode and mimocode folders under .config are in the table; .config itself belongs
  // to nobody.
  EXPECT_FALSE(StateDirOwnedByOther(h + "/.config/other", "codex", h, Os::kLinux).foreign);
  EXPECT_FALSE(StateDirOwnedByOther(h + "/.kimi-code2/x", "codex", h, Os::kLinux).foreign);
  // The kind is trimmed and lowercased before the owner lookup, so " Codex " is recognised as
  // codex.
  EXPECT_FALSE(StateDirOwnedByOther(h + "/.codex/x", " Codex ", h, Os::kLinux).foreign);
  EXPECT_FALSE(StateDirOwnedByOther(h + "/.codex/x", "", h, Os::kLinux).foreign);
  auto w = StateDirOwnedByOther("C:\\Users\\ana\\.config\\opencode\\x", "claude", "C:\\Users\\ana", Os::kWindows);
  EXPECT_TRUE(w.foreign);
  // The table stores ".config/opencode" with a forward slash, and the joined folder must come back
  // with Windows separators.
  EXPECT_EQ(w.folder, "C:\\Users\\ana\\.config\\opencode");
}

// Each case ends at a different step of the decision, so moving a check changes some verdict or
// reason here.
TEST(DeletionCoverageOf, Steps) {
  HardBoundaryFact none, confined, present;
  confined.tool_channel_confined = true;
  present.present = true;
  present.summary = "内核边界";
  GrantedTiers all{{"read", true}, {"write", true}, {"exec", true}, {"danger", true}};
  GrantedTiers exec{{"exec", true}};
  GrantedTiers write{{"write", true}};
  const std::string ws = "C:\\work\\app";

  auto c = DeletionCoverageOf("   ", ws, all, present, std::nullopt);
  EXPECT_FALSE(c.covered);
  EXPECT_EQ(c.why.rfind("说不出这条任务要删的是哪个东西", 0), 0u);
  EXPECT_FALSE(DeletionCoverageOf("x", ws, all, none, std::nullopt).covered);
  // Only exec is granted, so the workspace counts as unwritable and the deletion is covered
  // without any list of roots.
  EXPECT_TRUE(DeletionCoverageOf("C:\\work\\app\\build\\out.js", ws, exec, present, std::nullopt).covered);
  // A build-output folder the task names is not let through because exec is
  // granted: with write, nothing stops its deletion.
  GrantedTiers write_exec{{"write", true}, {"exec", true}};
  EXPECT_FALSE(DeletionCoverageOf("build/", ws, write_exec, present, std::nullopt).covered);
  c = DeletionCoverageOf("C:\\work\\app\\build\\out.js", ws, write, confined, std::nullopt);
  EXPECT_FALSE(c.covered);
  // The reason must name the confined channel, which shows that the layer text from Covering
  // reaches the caller.
  EXPECT_NE(c.why.find("受控工具通道"), std::string::npos);
  EXPECT_TRUE(DeletionCoverageOf("src/x", ws, exec, present, std::nullopt).covered);  // write not granted
  // Case differs: outside, and without a list of writable roots not covered.
  EXPECT_FALSE(DeletionCoverageOf("c:\\work\\app\\x.txt", ws, {}, present, std::nullopt).covered);
  // An empty list says that no tree is writable, so the target that was uncovered above without a
  // list is now covered.
  EXPECT_TRUE(DeletionCoverageOf("c:\\work\\app\\x.txt", ws, {}, present, std::vector<std::string>{}).covered);
  c = DeletionCoverageOf("D:\\state\\.codex\\s", ws, {}, present, std::vector<std::string>{"D:\\state\\.codex\\"});
  EXPECT_FALSE(c.covered);
  // The trailing backslash is ignored for matching but kept in the message, since the root is
  // quoted as it was given.
  EXPECT_NE(c.why.find("D:\\state\\.codex\\"), std::string::npos);

  auto in = DeletionTargetInsideWorkspace("../other/x", ws);
  EXPECT_TRUE(in.inside);
  EXPECT_EQ(in.rel, "../other/x");
  EXPECT_FALSE(DeletionTargetInsideWorkspace("~/x", ws).inside);
  // The workspace folder itself is inside, with an empty relative path.
  EXPECT_EQ(DeletionTargetInsideWorkspace("C:\\work\\app", ws).rel, "");
}

// Names must fit a whole segment or a prefix form: "build-sim" passes, while "builder" does not.
// Case counts, as "Build/x" is rejected, and both separators are accepted.
TEST(IsBuildOutputRel, Segments) {
  for (const char* p : {"build/out.js", "a\\dist\\x", "build-sim/x", "DerivedDataX/y", "x/.next", "coverage"}) {
    EXPECT_TRUE(IsBuildOutputRel(p)) << p;
  }
  for (const char* p : {"src/x", "BUILD-x/y", "builder/x", "", "Build/x"}) EXPECT_FALSE(IsBuildOutputRel(p)) << p;
}

TEST(ManagedToolchainRoots, ForLookup) {
  auto env = [](std::map<std::string, std::string> m) {
    // The map is captured by value because the returned function outlives the argument. Unset
    // variables read as an empty string.
    return [m](const std::string& k) { return m.count(k) ? m.at(k) : std::string(); };
  };
  // USERPROFILE, once trimmed, takes the place of the home argument: the first root lies under
  // ann, not x. LOCALAPPDATA adds the second.
  EXPECT_EQ(ManagedToolchainRootsForLookupFor(Os::kWindows, "C:\\Users\\x",
                                              env({{"USERPROFILE", "  C:\\Users\\ann  "}, {"LOCALAPPDATA", "C:\\L"}})),
            (std::vector<std::string>{"C:\\Users\\ann\\.marrowbay\\toolchains", "C:\\L\\MarrowBay\\toolchains"}));
  EXPECT_EQ(ManagedToolchainRootsForLookupFor(Os::kLinux, "/home/ana", env({})),
            (std::vector<std::string>{"/home/ana/.marrowbay/toolchains"}));
  // Without a home there is no root at all, rather than a relative path.
  EXPECT_TRUE(ManagedToolchainRootsForLookupFor(Os::kLinux, "", env({})).empty());
}

}  // namespace
}  // namespace vocab
