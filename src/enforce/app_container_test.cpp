/*
 * Pins down the pure AppContainer rules: the exact bytes behind a profile name, the capabilities,
 * the access masks and the reuse of an existing profile. Plans are built by hand and the profile
 * calls are replaced by lambdas, so no profile is created on the machine. A failure in the name
 * test means that existing runs would get other profiles.
 */
#include "enforce/app_container.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace enforce {
namespace {

TEST(AppContainer, ProfileNameHashesWorkspaceTiersAndKind) {
  SandboxPlan p;
  p.Workspace = "C:\\work\\w";
  p.Granted = {{"read", true}, {"write", true}};
  p.RuntimeKind = " Codex ";
  // The pieces are joined with + because in one literal the "e" of "exec" would be read as a
  // further hex digit of \x01. Of the two zero bytes after "danger", the first marks the tier as
  // not granted and the second separates it from the kind.
  const std::string bytes = std::string("C:\\work\\w") + '\0' + "read\x01" + "write\x01" + "exec" + '\0' + "web" + '\0' +
                            "push" + '\0' + "danger" + '\0' + '\0' + "codex";
  const std::string name = AppContainerProfileName(p);
  EXPECT_EQ(name, "mb-" + base::Sha256Hex(bytes).substr(0, 16));
  // A sysops run gets a profile of its own per set of system folders.
  SandboxPlan sys = p;
  sys.Granted["sysops"] = true;
  sys.SystemTargets = {"C:\\Program Files\\Tool", "C:\\ProgramData\\Tool"};
  const std::string sys_name = AppContainerProfileName(sys);
  EXPECT_NE(sys_name, name);
  SandboxPlan same = sys;
  same.SystemTargets = {"c:\\programdata\\tool\\", "C:\\Program Files\\Tool"};
  EXPECT_EQ(AppContainerProfileName(same), sys_name) << "order, case and a trailing separator do not matter";
  SandboxPlan fewer = sys;
  fewer.SystemTargets.pop_back();
  EXPECT_NE(AppContainerProfileName(fewer), sys_name);
  SandboxPlan not_granted = sys;
  // An explicit false must hash like a missing key, so a run without sysops keeps its plain name.
  not_granted.Granted["sysops"] = false;
  not_granted.SystemTargets.clear();
  EXPECT_EQ(AppContainerProfileName(not_granted), name);
  SandboxPlan other = p;
  other.Granted["exec"] = true;
  EXPECT_NE(AppContainerProfileName(other), name);
}

TEST(AppContainer, CapabilitiesFollowWebAndPush) {
  using V = std::vector<std::string>;
  EXPECT_EQ(AppContainerCapabilities({{"web", true}}), (V{"internetClient", "internetClientServer"}));
  EXPECT_EQ(AppContainerCapabilities({{"push", true}}), (V{"internetClient", "internetClientServer"}));
  EXPECT_EQ(AppContainerCapabilities({{"exec", true}, {"web", false}}), (V{"internetClient"}));
  EXPECT_EQ(AppContainerCapabilities({}), (V{"internetClient"}));
  // "nope" is dropped, which moves internetClientServer to index 1.
  auto sids = CapabilitySidTexts({"internetClient", "nope", "internetClientServer"});
  ASSERT_EQ(sids.size(), 2u);
  EXPECT_EQ(sids[1].second, "S-1-15-3-2");
}

TEST(AppContainer, AccessEntriesOfOneRule) {
  struct Case {
    // The third case sets flags two, three and five and expects write and delete, so exec is the
    // fourth flag, not the third.
    AcAccess access;
    bool deny, dir;
    std::vector<AcAceEntry> want;
  } cases[] = {
      {{false, false, false, false, true}, false, false, {}},                        // traverse on a file: nothing
      {{false, false, false, false, true}, false, true, {{0x20, 1, 0}}},             // traverse on a folder
      {{false, true, true, false, true}, true, true, {{0x10116, 3, 3}}},             // deny write+delete, no traverse
      {{true, false, false, false, false}, false, false, {{0x120089, 1, 0}}},        // read a file
      {{true, true, true, true, true}, false, true, {{0x1301BF, 1, 3}, {0x20, 1, 0}}},  // everything on a folder
  };
  // On a folder the full grant is 0x120089 | 0x120116 | 0x1200A9 | 0x10000 = 0x1301BF, plus the
  // separate traverse entry.
  for (const auto& c : cases) EXPECT_EQ(AcAceEntriesFor(c.access, c.deny, c.dir), c.want);
}

TEST(AppContainer, ExistingProfileIsReusedOtherFailuresReturned) {
  // Counts the derive calls; it must end at 1, since the denied create may not fall back to
  // derive.
  int derived = 0;
  auto derive = [&]() -> base::Result<std::string> {
    ++derived;
    return std::string("S-1-15-2-9");
  };
  auto exists = [] { return base::Result<std::string>(HresultError("CreateAppContainerProfile", kHresultAlreadyExists)); };
  auto denied = [] { return base::Result<std::string>(HresultError("CreateAppContainerProfile", 0x80070005)); };
  auto r = ResolveAppContainerSid(exists, derive, IsAlreadyExistsHresult);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "S-1-15-2-9");
  auto f = ResolveAppContainerSid(denied, derive, IsAlreadyExistsHresult);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "CreateAppContainerProfile 返回 HRESULT 0x80070005");
  EXPECT_EQ(derived, 1);
  EXPECT_TRUE(IsAlreadyExistsHresult(HresultError("x", kHresultAlreadyExists).Wrap("outer")));
  // The same text without the kind must not count as an existing profile.
  EXPECT_FALSE(IsAlreadyExistsHresult(base::Error::New("CreateAppContainerProfile 返回 HRESULT 0x800700B7")));
}

}  // namespace
}  // namespace enforce
