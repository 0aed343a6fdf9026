// The distribution package managers of Linux, the command lines that install
// a registry tool with them, and small tests about programs and shells that
// every installer uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace provision {

struct LinuxPkgManager {
  std::string Name;             // key of the package-name table
  std::string Program;          // whose presence selects it
  std::string InstallTemplate;  // one "%s" for the package
  std::string Refresh;          // run before the install, or ""
};

// apt, dnf, yum, apk, pacman, zypper: the detection order.
const std::vector<LinuxPkgManager>& LinuxPkgManagers();
// The first manager whose program is on the search path.
std::optional<LinuxPkgManager> DetectLinuxPkgManager();
// The distribution's package of a tool for a manager ("" when none).
std::string LinuxPackageFor(std::string_view tool, std::string_view manager);
// "[sudo ]<refresh> && [sudo ]<install>", or "" without a manager or package.
std::string LinuxInstallCommand(std::string_view tool);

// Whether the first word of a registry install command is on the search path.
bool BootstrapCommandUsable(std::string_view command);
// The first word (up to a space or tab) of a trimmed command.
std::string FirstWord(std::string_view command);
// ("cmd.exe", "/c") on Windows, ("/bin/sh", "-c") elsewhere.
std::pair<std::string, std::string> PlatformShell();
bool IsBrewAvailable();

}  // namespace provision
