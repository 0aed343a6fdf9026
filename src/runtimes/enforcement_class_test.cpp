/*
 * Checks the class, arguments and explanation given for a Runtime kind and a tier. The first tests
 * go through PermissionEnforcementFor and so depend on the built-in registry rows and what their
 * adapters declare. The last one hands a stub adapter straight to PermissionEnforcementOf and
 * PermWireFor, which lets it set the capability and the combined form freely. A change to an
 * adapter's arguments, or to the wording of Why, has to be matched here.
 */
#include "runtimes/enforcement_class.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtimes/permission_notes.h"

namespace runtimes {
namespace {

TEST(PermissionEnforcement, BuiltInAdaptersByTier) {
  struct Case {
    const char* kind;
    const char* tier;
    const char* cls;
    std::vector<std::string> args;
  } cases[] = {
      {"claude", "read", "runtime_enforced", {"--dangerously-skip-permissions"}},
      {"claude", "write", "runtime_enforced", {"--dangerously-skip-permissions"}},
      {"claude", "exec", "runtime_enforced", {"--dangerously-skip-permissions"}},
      {"claude", "danger", "unsupported", {}},
      {"claude", "web", "unsupported", {}},
      {"codex", "read", "runtime_enforced", {"--dangerously-bypass-approvals-and-sandbox"}},
      {"codex", "write", "runtime_enforced", {"--dangerously-bypass-approvals-and-sandbox"}},
      {"codex", "exec", "unsupported", {}},
      {"gemini", "write", "runtime_enforced", {"--yolo"}},
      {"gemini", "exec", "unsupported", {}},
      {"agy", "read", "runtime_self_governed", {"--dangerously-skip-permissions"}},
      {"agy", "exec", "runtime_self_governed", {"--dangerously-skip-permissions"}},
      {"agy", "push", "unsupported", {}},
      {"generic", "read", "unsupported", {}},
  };
  for (const auto& c : cases) {
    // Arguments are compared as well as the class, so an unsupported row also shows that no
    // argument is handed out. agy and claude pass the same flag for read yet differ in class,
    // because the class depends on the declared capability too.
    PermissionEnforcement e = PermissionEnforcementFor(c.kind, c.tier);
    EXPECT_EQ(e.Class, c.cls) << c.kind << "/" << c.tier << ": " << e.Why;
    EXPECT_EQ(e.Args, c.args) << c.kind << "/" << c.tier;
    EXPECT_EQ(e.Kind, c.kind);
    EXPECT_EQ(e.Tier, c.tier);
  }
  // Nobody has a sysops wire.
  for (const char* kind : {"claude", "codex", "gemini", "agy", "qwen", "kimi", "opencode", "pi"}) {
    EXPECT_EQ(PermissionEnforcementFor(kind, "sysops").Class, "unsupported") << kind;
  }
}

TEST(PermissionEnforcement, WhyTexts) {
  PermissionEnforcement e = PermissionEnforcementFor("claude", "write");
  std::string expect =
      "命令行落点：`--dangerously-skip-permissions`；档位理由：参数管得住（适配器声明 enforceable）且 "
      "CapPermission=yes（有可验证的强制开关，见能力矩阵 permission 一格的 why）→ runtime_enforced";
  std::string note = PermissionLandingNote("claude", "write");
  // The note is added only when there is one, so the comparison holds whether or not the notes
  // have an entry for this pair.
  if (!note.empty()) expect += "。" + note;
  EXPECT_EQ(e.Why, expect);

  e = PermissionEnforcementFor("agy", "read");
  // The capability word is quoted in the text as the adapter declares it, here "unenforceable",
  // which is why a wire that exists still ends as self-governed.
  EXPECT_NE(e.Why.find("；档位理由：落点在，但 CapPermission=unenforceable（约束不住或没验过）"), std::string::npos)
      << e.Why;

  e = PermissionEnforcementFor("generic", "read");
  // Searching backwards from position 0 can match only at the start, which makes this a test of
  // the prefix.
  EXPECT_EQ(e.Why.rfind("命令行上**没有这一档的落点**", 0), 0u);
  // The comparison below needs a real note; with an empty one it would check nothing but the
  // closing full stop.
  ASSERT_FALSE(PermissionLandingNote("generic", "read").empty());
  const std::string tail = "。" + PermissionLandingNote("generic", "read");
  EXPECT_EQ(e.Why.substr(e.Why.size() - tail.size()), tail);

  e = PermissionEnforcementFor("codex", "danger");
  // The danger passage is added whatever the class turns out to be, so only its presence is
  // checked.
  EXPECT_NE(e.Why.find("。danger **永远不进放行清单**"), std::string::npos);
}

TEST(PermissionEnforcement, KindsAndTierWords) {
  // Closed vocabulary, byte for byte.
  for (const char* tier : {"Read", " read", "", "admin"}) {
    // "Read" and " read" fail because the tier is compared as given, whereas the kind further down
    // is trimmed and lower-cased before the lookup.
    PermissionEnforcement e = PermissionEnforcementFor("claude", tier);
    EXPECT_EQ(e.Class, "unsupported") << tier;
    EXPECT_EQ(e.Why.rfind("不是自治边界里的六档权限（read/write/exec/web/push/danger）之一", 0), 0u) << tier;
  }
  PermissionEnforcement e = PermissionEnforcementFor("  Claude ", "read");
  EXPECT_EQ(e.Kind, "claude");
  EXPECT_EQ(e.Class, "runtime_enforced");

  // An alias finds the row but keeps its own word, so no note is keyed to it.
  e = PermissionEnforcementFor("claude-code", "write");
  EXPECT_EQ(e.Kind, "claude-code");
  EXPECT_EQ(e.Class, "runtime_enforced");
  EXPECT_EQ(e.Why.find("。" + PermissionLandingNote("claude", "write")), std::string::npos);

  e = PermissionEnforcementFor("nosuch", "read");
  EXPECT_EQ(e.Class, "unsupported");
  // The message carries the normalised kind, and the whole text is compared because no note is
  // added on this path.
  EXPECT_EQ(e.Why, "注册表里没有这家 Runtime（kind=nosuch）：查不到就不猜，回 unsupported 而不是一个乐观的默认值");
}

// An adapter of our own to reach the rules the built-in ones do not show.
class StubAdapter : public RuntimeAdapter, public CombinedPermCapable {
 public:
  // Empty at first, so the stub declares no permission capability until a test adds one.
  CapabilitySet caps;
  // While true, the stub has the combined interface but gets no arguments from it, the case in
  // which used must stay false.
  bool combinedEmpty = true;
  CapabilitySet Capabilities() const override { return caps; }
  // The overrides that return empty values only fill in the interface; the cases below turn on
  // Capabilities, WriteModeArgs and CombinedPermArgs.
  PreparedCommand Command(const platform::CancelToken&, const RunSpec&) const override { return {}; }
  long long ContextUsedTokens() const override { return 0; }
  bool CostObservable() const override { return false; }
  std::string ExplainFailure(std::string_view) const override { return {}; }
  std::vector<std::string> LogHints() const override { return {}; }
  std::string Name() const override { return "stub"; }
  OwnedArgs Owned() const override { return {}; }
  ParsedAnswer Parse(std::string_view) const override { return {}; }
  std::string ParseVersion(std::string_view) const override { return {}; }
  ProgressItem Progress(std::string_view) override { return {}; }
  bool SupportsResume() const override { return false; }
  bool SupportsStream() const override { return false; }
  SystemPromptChannel SystemPromptChannelOf() const override { return {}; }
  UsageInputSemantics UsageInputSemanticsOf() const override { return {}; }
  std::vector<std::string> VersionArgs() const override { return {}; }
  bool WebObservable() const override { return false; }
  // Claims to be enforceable for both modes, which leaves the capability as the one thing that
  // decides the class.
  PermArgs WriteModeArgs(bool w) const override { return {{w ? "--write" : "--read-only"}, true}; }
  CombinedPermResult CombinedPermArgs(bool, bool) const override {
    if (combinedEmpty) return {};
    // The read-write flag is true and the exec flag false, kept different so that taking the wrong
    // one would show.
    return {{"--combined"}, true, false};
  }
};

TEST(PermissionEnforcement, MissingPermissionFactAndEmptyCombinedForm) {
  StubAdapter a;
  // The combined form gives nothing: the single-tier form answers.
  PermissionEnforcement e = PermissionEnforcementOf("stub", a, "write");
  EXPECT_EQ(e.Args, std::vector<std::string>{"--write"});
  EXPECT_EQ(e.Class, "runtime_self_governed");  // no permission fact
  EXPECT_NE(e.Why.find("落点在，但 CapPermission=（约束不住或没验过）"), std::string::npos) << e.Why;

  // Nothing but the capability changes here, and the single-tier arguments now reach
  // runtime_enforced.
  a.caps["permission"] = {CapLevel::kYes, "checked"};
  EXPECT_EQ(PermissionEnforcementOf("stub", a, "read").Class, "runtime_enforced");
  // From here the combined form gives arguments, so it takes the place of the single-tier form.
  a.combinedEmpty = false;
  PermWire w = PermWireFor(a, "exec");
  EXPECT_EQ(w.args, std::vector<std::string>{"--combined"});
  EXPECT_FALSE(w.enforceable);  // the combined exec flag
  // The capability says yes and the arguments are there, yet the false exec flag alone is enough
  // to lower the class.
  EXPECT_EQ(PermissionEnforcementOf("stub", a, "exec").Class, "runtime_self_governed");
  EXPECT_FALSE(PermWireFor(a, "danger").present);  // no deny form
}

}  // namespace
}  // namespace runtimes
