/*
 * Checks the order of the scopes with maps standing in for the process and the registry, then runs
 * one lookup against the real host scopes.
 */
#include "runtimes/env_scopes.h"

#include <gtest/gtest.h>

#include <map>

namespace runtimes {
namespace {

TEST(PlatformEnvLookup, FirstScopeWithAValueWins) {
  std::map<std::string, std::string> process = {{"P", "p"}, {"EMPTY", ""}, {"BOTH", "proc"}};
  std::map<std::string, base::Result<std::string>> user = {
      {"EMPTY", std::string("from-user")},
      {"BOTH", std::string("user")},
      {"U", std::string("%USERPROFILE%\\x")},
      {"NUM", base::Error::New("not a string", "invalid")},
  };
  // NUM is an error in the user scope and a value here, so the search has to go on past a failed
  // read.
  std::map<std::string, std::string> machine = {{"M", "m"}, {"NUM", "machine"}};
  EnvScopes scopes;
  scopes.getenv = [&](const std::string& n) -> std::optional<std::string> {
    auto it = process.find(n);
    if (it == process.end()) return std::nullopt;
    return it->second;
  };
  scopes.regString = [&](platform::RegistryRoot root, std::string_view key,
                         std::string_view name) -> base::Result<std::string> {
    if (root == platform::RegistryRoot::kCurrentUser) {
      // Pins the registry key asked for under each root; a lookup in the wrong place fails here
      // even if the value matches.
      EXPECT_EQ(key, "Environment");
      auto it = user.find(std::string(name));
      if (it == user.end()) return base::Error::New("missing", "not_found");
      return it->second;
    }
    EXPECT_EQ(key, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
    auto it = machine.find(std::string(name));
    if (it == machine.end()) return base::Error::New("missing", "not_found");
    return it->second;
  };
  struct Case {
    std::string name, value, source;
  } cases[] = {
      {"P", "p", "process"},
      {"EMPTY", "from-user", "user_env"},
      {"BOTH", "proc", "process"},
      {"U", "%USERPROFILE%\\x", "user_env"},
      {"NUM", "machine", "machine_env"},
      {"M", "m", "machine_env"},
      {"NONE", "", ""},
  };
  for (const auto& c : cases) {
    EnvLookup got = PlatformEnvLookup(c.name, scopes);
    // U must come back with %USERPROFILE% unexpanded, and EMPTY must come from the user scope
    // because an empty process value does not end the search.
    EXPECT_EQ(got.value, c.value) << c.name;
    EXPECT_EQ(got.source, c.source) << c.name;
  }
}

TEST(PlatformEnvLookup, HostScopes) {
  ::setenv("VT_SCOPE_TEST", "v", 1);
  // The default argument builds the host scopes, so this reads the variable set just above from
  // the real environment.
  EnvLookup got = PlatformEnvLookup("VT_SCOPE_TEST");
  ::unsetenv("VT_SCOPE_TEST");
  EXPECT_EQ(got.source, "process");
  // No registry here: an unset name is found nowhere.
  EXPECT_EQ(PlatformEnvLookup("VT_SCOPE_TEST_UNSET").source, "");
}

}  // namespace
}  // namespace runtimes
