// How each built-in coding-agent Runtime kind is installed: its npm package
// (empty when there is no install route), the program names the package
// puts on the search path, how its version is read, whether the agent may
// install it unasked, and why the row is what it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provision/records.h"

namespace provision {

struct RuntimeInstall {
  std::string Kind;
  std::string NPMPackage;
  std::vector<std::string> Bins;
  std::string VersionFlag;
  std::string VersionPattern;
  bool AutoInstall = false;
  std::string Why;
};

// The row of a kind (trimmed and lower-cased first), or none.
std::optional<RuntimeInstall> RuntimeInstallFor(std::string_view kind);
// Every row, sorted by kind.
std::vector<RuntimeInstall> AllRuntimeInstalls();
// Kinds that may be installed unasked (AutoInstall and a package), sorted.
std::vector<std::string> AutoInstallableRuntimes();
// "npm install -g <package>", or "" without a package.
std::string RuntimeInstallCommand(const RuntimeInstall& row);
// The one planned action of a row with a package; none without.
std::vector<InstallAction> RuntimeInstallActions(const RuntimeInstall& row);

}  // namespace provision
