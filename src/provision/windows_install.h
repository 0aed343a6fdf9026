// Installing a registry tool on Windows: winget first, then the vendor's
// archive as a pinned managed toolchain, then Chocolatey.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "provision/machine.h"
#include "provision/records.h"
#include "provision/toolchain_install.h"

namespace provision {

// The package ids ("" for a tool without one).
std::string WingetID(std::string_view tool);
std::string ChocoID(std::string_view tool);
std::vector<std::string> WingetArgs(const std::string& id);
std::vector<std::string> ChocoArgs(const std::string& id);

// (handled, error): handled with no error means installed; handled with an
// error means every route failed. Outside Windows nothing is handled.
// `archives` fetches a vendor archive, `output` takes the installers' output.
std::pair<bool, base::Error> PlatformBootstrap(const EnvEntry& entry, const ArtifactFetcher& archives = nullptr,
                                               const InstallOutput& output = {});
// Runs an installer program for at most `limit` (300 s by default), its
// output to `output`.
base::Error RunInstall(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(300), const InstallOutput& output = {});
// The vendor archive of go, java or node as the built-in manifest pins it,
// installed as a managed toolchain with `archives`: its bin folder, or the
// error.
base::Result<std::string> DirectDownload(const std::string& tool, const ArtifactFetcher& archives = nullptr);

}  // namespace provision
