// How a Runtime program is installed, and whether the copy in use could be
// removed with the same package manager.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/os.h"
#include "runtimes/descriptors.h"

namespace runtimes {

// One install recipe of the provisioning catalogue: the npm package (empty
// when the Runtime is not an npm package) and the recipe's explanation.
struct RuntimeInstallRecipe {
  std::string Package;
  std::string Why;
};
// The catalogue lookup of the provisioning layer; an empty one has every
// kind "not in the catalogue".
using RuntimeInstallRecipeLookup = std::function<std::optional<RuntimeInstallRecipe>(std::string_view kind)>;

// The web address prefix of a package page in the npm registry.
std::string NpmPackagePagePrefix();

// The install spec of a built-in kind from the catalogue `lookup`.
InstallSpec RuntimeInstallSpecFor(std::string_view kind, const RuntimeInstallRecipeLookup& lookup);

struct UninstallSpec {
  bool UninstallSupported = false;
  std::string UninstallMethod;
  std::string UninstallPackage;
  std::string UninstallWhy;
};
nlohmann::ordered_json UninstallSpecToJson(const UninstallSpec& s);

// Offers `npm uninstall -g <package>` only when `path` (the executable PATH
// selects) lies inside `npmBin`, compared element by element and byte for
// byte (no case folding). `npmBin` empty: npm's folder is unknown.
UninstallSpec UninstallForIn(const InstallSpec& spec, std::string_view path, std::string_view npmBin,
                             platform::Os os = platform::HostOs());
// The same with NpmGlobalBin().
UninstallSpec UninstallFor(const InstallSpec& spec, std::string_view path);

// Runs one npm query ("bin -g", "prefix -g") and returns its standard
// output, or none when npm is missing or fails.
using NpmQuery = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;
// npm's global executable folder: MARROWBAY_NPM_BIN when set (npm is then
// never run); else `npm bin -g`; else `npm prefix -g` joined with "bin" (the
// prefix itself on Windows, where npm puts its shims there); else empty.
std::string NpmGlobalBinWith(const std::function<std::optional<std::string>(const char*)>& getenv,
                             const NpmQuery& npm, platform::Os os = platform::HostOs());
std::string NpmGlobalBin();

}  // namespace runtimes
