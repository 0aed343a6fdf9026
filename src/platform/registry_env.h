// Reading the lasting environment of the user and of the machine that
// Windows keeps in the registry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

enum class RegistryRoot { kCurrentUser, kLocalMachine };

// Key of the user's variables under kCurrentUser.
inline constexpr std::string_view kUserEnvironmentKey = "Environment";
// Key of the machine's variables under kLocalMachine.
inline constexpr std::string_view kMachineEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// One string value (plain or expandable, returned as stored, references
// not expanded). Errors: kind "not_found" (key or value missing), "invalid"
// (not a string value); elsewhere than Windows always kind "unsupported".
base::Result<std::string> RegistryString(RegistryRoot root, std::string_view key_path,
                                         std::string_view value_name);

}  // namespace platform
