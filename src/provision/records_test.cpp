/*
 * Checks the JSON form of the status and requirement records, the two state questions and the
 * result markers. The JSON cases compare whole strings, so key order and the dropping of empty
 * strings are both pinned. The state table runs through the seven named states and the empty
 * string.
 */
#include "provision/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace provision {
namespace {

TEST(Records, StatusAndRequirementJson) {
  EnvStatus s;
  s.Name = "git";
  s.State = kEnvReady;
  // Both flags appear though they are false, while the unset version, path, source and reason are
  // dropped.
  EXPECT_EQ(base::WriteJson(EnvStatusToJson(s)), R"({"name":"git","installed":false,"satisfied":false,"state":"ENV_READY"})");
  s.Installed = s.Satisfied = true;
  s.Version = "2.43.0";
  s.BinaryPath = "/usr/bin/git";
  s.Source = kSourceHost;
  s.Why = "x";
  const std::string full = base::WriteJson(EnvStatusToJson(s));
  EXPECT_EQ(full,
            R"({"name":"git","installed":true,"version":"2.43.0","binary_path":"/usr/bin/git","satisfied":true,"state":"ENV_READY","source":"host","why":"x"})");
  EnvStatus back;
  // The parsed copy is written out again and compared as text, which covers each key present in
  // full; container_name is empty and so absent.
  ASSERT_FALSE(EnvStatusFromJson(*base::ParseJson(full), &back));
  EXPECT_EQ(base::WriteJson(EnvStatusToJson(back)), full);
  EXPECT_TRUE(EnvStatusFromJson(*base::ParseJson(R"({"name":"git","installed":"yes"})"), &back));

  EnvironmentRequirement r;
  r.Name = "java";
  EXPECT_EQ(base::WriteJson(EnvironmentRequirementToJson(r)), R"({"name":"java","required":false})");
  r.MinVersion = "17";
  r.Required = true;
  r.Scope = kScopeHost;
  EXPECT_EQ(base::WriteJson(EnvironmentRequirementToJson(r)),
            R"({"name":"java","min_version":"17","required":true,"scope":"HOST"})");
}

TEST(Records, StateQuestions) {
  struct Case {
    const char* state;
    bool usable, fixable;
  } cases[] = {
      {kEnvReady, true, false},
      {kEnvAvailableManagedRuntime, true, false},
      {kEnvAvailableContainer, true, false},
      {kEnvAvailableRemote, true, false},
      {kEnvBootstrappableUserspace, false, true},
      {kEnvRequiresSystemChange, false, false},
      {kBlockedEnvironment, false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Usable(c.state), c.usable) << c.state;
    EXPECT_EQ(AutoFixable(c.state), c.fixable) << c.state;
  }
}

TEST(Records, ResultMarker) {
  BootstrapResult r;
  EXPECT_EQ(ResultMarker(r), "ⓘ");
  r.Err = base::Error::New("x");
  EXPECT_EQ(ResultMarker(r), "✗");
  // Err is still set from the step above, so this proves that Unverified is tested before it.
  r.Unverified = true;
  EXPECT_EQ(ResultMarker(r), "⚠") << "an unverified install is never shown as done";
  BootstrapResult ok;
  ok.Success = true;
  EXPECT_EQ(ResultMarker(ok), "✓");
}

}  // namespace
}  // namespace provision
