// One row of the Runtime registry: a kind of coding-agent program the agent
// knows how to drive, with how to recognise its executable, probe its login,
// install it, hand it credentials and build its adapter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "runtimes/adapter.h"
#include "runtimes/credentials.h"
#include "runtimes/login_state.h"

namespace runtimes {

struct InstallSpec {
  bool InstallSupported = false;
  std::string InstallMethod;
  std::string InstallPackage;
  std::string InstallSource;
  std::string InstallWhy;
};
nlohmann::ordered_json InstallSpecToJson(const InstallSpec& s);

// Builds a new adapter for one use; an error when the adapter behind the
// row is not available in this build.
using AdapterConstructor = std::function<base::Result<std::unique_ptr<RuntimeAdapter>>()>;

struct RuntimeDescriptor {
  std::string Kind;
  std::string Display;
  AuthProbe Auth;
  // A user-declared or protocol row's own; empty in the built-in executable
  // rows, whose install spec the install catalogue gives (InstallSpecOfRow).
  InstallSpec Install;
  CredentialSpec Cred;
  bool UserSupplied = false;
  std::vector<std::string> Aliases;
  std::vector<std::string> BinExact;
  std::vector<std::string> BinPrefix;
  std::string ProbeBin;
  AdapterConstructor New;
};

// ProbeBin, else the first BinExact name, else the first BinPrefix; empty
// for a row with no executable (acp, mcp).
std::string ProbeBinOf(const RuntimeDescriptor& d);

}  // namespace runtimes
