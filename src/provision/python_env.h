// Python packages as tools: whether a module imports (in the agent's own
// virtual environment first, then in the machine's Python) and installing
// it into that environment only; the system Python is never changed.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/os.h"
#include "provision/machine.h"
#include "provision/records.h"

namespace provision {

// <toolchains root>/python-packages, and its Scripts (Windows) or bin folder.
std::string ManagedPythonEnvDirFor(platform::Os os, const std::string& home);
std::string ManagedPythonBinDirFor(platform::Os os, const std::string& home);
std::string ManagedPythonEnvDir();
std::string ManagedPythonBinDir();
// The venv's interpreter (python.exe on Windows, python elsewhere), or "".
std::string ManagedPythonExe();
// The first of python3, python on the search path, or "".
std::string HostPythonExe();

// The module's version text (empty when it has none), or the import failure.
base::Result<std::string> ImportModule(const std::string& python, const std::string& module);
EnvStatus ProbeModule(const std::string& name, const ModuleProbeConfig& config);
// Creates the venv when its interpreter is missing, makes sure pip is in it
// and installs the package.
base::Error InstallModule(const ModuleProbeConfig& config, const InstallOutput& output = {});
base::Error EnsureVenvPip(const std::string& python);

}  // namespace provision
