// The Windows start shared by plain and confined children.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace platform {

// The AppContainer a child is started in: the profile's SID and its enabled
// capabilities (the SIDs stay owned by the caller).
struct ContainerIdentity {
  PSID sid = nullptr;
  std::vector<SID_AND_ATTRIBUTES> caps;
};

// StartProcess; with a container, the child starts inside it, a batch entry
// runs through the command shell, and a child that cannot be put in its job
// or resumed is stopped and the start fails.
base::Result<std::unique_ptr<Process>> StartProcessWith(const ProcessSpec& spec, const ContainerIdentity* container);

// `shell /d /s /c "<the arguments>"`, each argument quoted and escaped so
// that neither the shell nor the batch file's program reads more into it.
std::string WindowsBatchCommandLine(std::string_view shell, const std::vector<std::string>& args);
// An error when an argument holds a line break (no quoting survives one).
base::Error CheckBatchArguments(const std::vector<std::string>& args);

}  // namespace platform
