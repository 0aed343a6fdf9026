/*
 * Chooses a Linux package manager by looking for its program, translates a tool name into that
 * manager's package name and builds the shell command that installs it. LinuxInstallCommand drives
 * this path, and an empty string at any stage means that there is no such command. The remaining
 * functions are small tests on programs and shells.
 */
#include "provision/package_managers.h"

#include <map>

#include "provision/machine.h"
#include "vocab/text_util.h"

namespace provision {

const std::vector<LinuxPkgManager>& LinuxPkgManagers() {
  // The order decides: a machine that has both dnf and yum gets dnf. The name, not the program, is
  // the key for package names, so apt is looked up as "apt" though apt-get is what runs.
  static const std::vector<LinuxPkgManager> m = {
      {"apt", "apt-get", "apt-get install -y %s", "apt-get update"},
      {"dnf", "dnf", "dnf install -y %s", ""},
      {"yum", "yum", "yum install -y %s", ""},
      {"apk", "apk", "apk add --no-cache %s", ""},
      {"pacman", "pacman", "pacman -Sy --noconfirm %s", ""},
      {"zypper", "zypper", "zypper install -y %s", ""},
  };
  return m;
}

std::optional<LinuxPkgManager> DetectLinuxPkgManager() {
  for (const auto& m : LinuxPkgManagers()) {
    if (LookOK(m.Program)) return m;
  }
  return std::nullopt;
}

std::string LinuxPackageFor(std::string_view tool, std::string_view manager) {
  // tool → apt, dnf, yum, apk ("" = no package).
  static const std::map<std::string, std::vector<std::string>, std::less<>> names = {
      {"pdftotext", {"poppler-utils", "poppler-utils", "poppler-utils", "poppler-utils"}},
      {"maven", {"maven", "maven", "maven", "maven"}},
      {"curl", {"curl", "curl", "curl", "curl"}},
      {"nginx", {"nginx", "nginx", "nginx", "nginx"}},
      {"sqlite3", {"sqlite3", "sqlite", "sqlite", "sqlite"}},
      {"pandoc", {"pandoc", "pandoc", "pandoc", "pandoc-cli"}},
      {"imagemagick", {"imagemagick", "ImageMagick", "ImageMagick", "imagemagick"}},
      {"psql", {"postgresql-client", "postgresql", "postgresql", "postgresql-client"}},
      {"pnpm", {"", "pnpm", "", "pnpm"}},
      {"kubectl", {"", "kubernetes-client", "", "kubectl"}},
      {"aws", {"", "awscli", "awscli", "aws-cli"}},
  };
  // Positions here match the positions inside the rows above, so a new manager needs a column in
  // both, and a row must have four strings. pacman and zypper have no column and therefore get no
  // package.
  static const std::vector<std::string> cols = {"apt", "dnf", "yum", "apk"};
  auto it = names.find(tool);
  if (it == names.end()) return {};
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == manager) return it->second[i];
  }
  return {};
}

std::string LinuxInstallCommand(std::string_view tool) {
  auto m = DetectLinuxPkgManager();
  if (!m) return {};
  std::string pkg = LinuxPackageFor(tool, m->Name);
  if (pkg.empty()) return {};
  std::vector<std::string> parts;
  if (!m->Refresh.empty()) parts.push_back(m->Refresh);
  std::string install = m->InstallTemplate;
  // Relies on the template holding "%s"; without it the search gives npos and replace throws.
  install.replace(install.find("%s"), 2, pkg);
  parts.push_back(install);
  // An unset runningAsRoot counts as not being root, which adds sudo.
  const bool root = M().runningAsRoot && M().runningAsRoot();
  if (!root) {
    // The shell applies sudo to one command of an && chain, so the refresh and the install each
    // need it. For psql with apt: "sudo apt-get update && sudo apt-get install -y
    // postgresql-client".
    for (auto& p : parts) p = "sudo " + p;
  }
  return vocab::text::Join(parts, " && ");
}

std::string FirstWord(std::string_view command) {
  std::string_view c = vocab::text::TrimSpace(command);
  auto end = c.find_first_of(" \t");
  // Without a space or tab the end is npos, and substr then takes the whole command.
  return std::string(c.substr(0, end));
}

bool BootstrapCommandUsable(std::string_view command) {
  std::string w = FirstWord(command);
  return !w.empty() && LookOK(w);
}

std::pair<std::string, std::string> PlatformShell() {
  if (M().os == "windows") return {"cmd.exe", "/c"};
  return {"/bin/sh", "-c"};
}

bool IsBrewAvailable() { return LookOK("brew"); }

}  // namespace provision
