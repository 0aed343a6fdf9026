// The paths of a whole command line judged where they really lead: every
// operand, option value and redirection target of every step, read with the
// program's own grammar where it is known, with the working folder followed
// through literal changes of directory, variables the line sets, brace
// lists, globs and symbolic links. Paths that cannot be read, credentials,
// places outside the workspace and places that run code later are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/command_env.h"
#include "vocab/perm.h"
#include "vocab/scope.h"

namespace vocab {

struct LinePaths {
  std::optional<Decision> refusal;
  // For each segment of SplitLine(line): the folder it runs in, when that
  // is one known folder ("" is the scope root); nullopt when unknown.
  std::vector<std::optional<std::string>> segment_dirs;
};

// `start`: the folder the line runs in ("" for the scope root); nullopt when
// unknown. `writes`: the line's class writes files (paths of programs the
// table does not know are then judged as written).
LinePaths JudgeLinePaths(std::string_view line, const GrantedTiers& granted, const Scope& scope,
                         const CommandEnv& env, const std::optional<std::string>& start, bool writes);

// Writing there plants code that runs later: shell start-up files,
// autostart entries, user services, editor and package-manager
// configuration, program folders, git's own configuration and hooks, the
// agent's own configuration, other Runtimes' settings. `canonical` is a
// canonical path; `workspace` the scope root (git's files inside it count);
// `gate_root` the scope's (Scope::gate_root).
bool IsPersistencePath(std::string_view canonical, std::string_view workspace,
                       const std::optional<std::string>& gate_root);

}  // namespace vocab
