// Installing a registry tool on Windows: winget first, then the vendor's
// archive as a pinned managed toolchain, then Chocolatey.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "provision/records.h"

namespace provision {

// The package ids ("" for a tool without one).
std::string WingetID(std::string_view tool);
std::string ChocoID(std::string_view tool);
std::vector<std::string> WingetArgs(const std::string& id);
std::vector<std::string> ChocoArgs(const std::string& id);

// (handled, error): handled with no error means installed; handled with an
// error means every route failed. Outside Windows nothing is handled.
std::pair<bool, base::Error> PlatformBootstrap(const EnvEntry& entry);
// Runs an installer program for at most `limit` (300 s by default), its
// output to the install output.
base::Error RunInstall(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(300));
// The vendor archive of go, java or node as the built-in manifest pins it,
// installed as a managed toolchain: its bin folder, or the error.
base::Result<std::string> DirectDownload(const std::string& tool);

}  // namespace provision
