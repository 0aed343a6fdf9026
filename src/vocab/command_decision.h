// The decision for one shell command that a Runtime wants to run: from the
// granted tiers alone (DecideCommand) or within the task's scope, where
// paths outside the workspace, undeclared system targets, writes into
// another Runtime's state folder, deletions and renames are judged by where
// their operands really lie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/command_env.h"
#include "vocab/perm.h"
#include "vocab/runtime_state_dirs.h"
#include "vocab/scope.h"

namespace vocab {

Decision DecideCommand(std::string_view command, const GrantedTiers& granted, const CommandEnv& env);

// `work_dir` is the folder the command runs in; empty means the workspace
// root. Relative operands are judged against it; a segment that changes
// directory (cd, pushd, popd) leaves the rest of the line in an unknown
// folder, and paths judged there are never allowed.
Decision DecideCommandInScope(std::string_view command, const GrantedTiers& granted, const CommandEnv& env,
                              const Scope& scope, std::string_view work_dir = {});

struct DeleteOps {
  bool ok = false;
  std::vector<std::string> operands;
};
// The operands of a plain one-segment deletion (rm, rmdir, unlink, or find
// with -delete); not ok when an operand cannot be read safely.
DeleteOps DeleteOperands(std::string_view command);
bool IsDeleteVerbSegment(std::string_view segment);
bool IsFindDeleteCommand(std::string_view command);

struct RenameOps {
  bool ok = false;
  bool unreadable = false;  // an mv whose operands hold $, `, quotes or ~user
  std::string source, target;
};
RenameOps RenameOperands(std::string_view command);

// The working folder of a judgement; nullopt when a change of directory
// made it unknown.
using WorkDir = std::optional<std::string>;
Decision DecideDeleteIn(const std::vector<std::string>& operands, const GrantedTiers& granted, bool find_delete,
                        const Scope& scope, const WorkDir& work_dir);
Decision DecideRename(std::string_view source, std::string_view target, const GrantedTiers& granted,
                      const Scope& scope, const WorkDir& work_dir);

// A writing command that names a path in another Runtime's state folder.
ForeignStateDir CrossRuntimeStateWrite(std::string_view command, const CommandEnv& env);

}  // namespace vocab
