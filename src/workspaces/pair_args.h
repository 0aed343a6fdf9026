// The words of `pair`: the gateway address, the workspace name, the project
// folder and the first grants, with the refusal of folders that cannot be a
// workspace.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "front/dispatch.h"

namespace workspaces {

// Reads an environment variable ("" when unset).
using EnvFn = std::function<std::string(const std::string&)>;

// --api, --name, --path and --grant, each with the next word as its value
// (a later one replaces an earlier one); any other word is refused. The
// folder (the working folder when not given) must not be a system or
// installer folder; it comes back absolute, and the name defaults to its
// last element.
base::Result<front::PairArgs> ParsePairArgs(const front::Words& words, std::string_view cwd, const EnvFn& env,
                                            std::string_view prog_name);
base::Result<front::PairArgs> ParsePairArgs(const front::Words& words);

// A system folder (or a folder below one): the program folders and the
// Windows folder named by the environment, and /applications, /system,
// /library, /usr, /bin, /sbin; compared lower-cased with "/" separators.
bool IsProtectedWorkspacePath(std::string_view path, const EnvFn& env);
// A folder that holds both install and uninstall scripts (.ps1 or .sh).
bool IsInstallBundleDir(std::string_view path);

}  // namespace workspaces
