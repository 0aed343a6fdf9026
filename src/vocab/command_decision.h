// The decision for one shell command that a Runtime wants to run: from the
// granted tiers alone (DecideCommand) or within the task's scope, where
// paths outside the workspace, undeclared system targets, writes into
// another Runtime's state folder, deletions and renames are judged by where
// their operands really lie.
#pragma once

#include <functional>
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

// --- the decision for a command a Runtime runs ---------------------------

// The real name behind a program word (a link named python that leads to
// python3.12), or nullopt.
using AliasResolver = std::function<std::optional<std::string>(const std::string& word)>;
// The program a word names: itself when it holds a folder, else the first
// found in env's search folders; its links followed; its base name.
AliasResolver SearchFolderAliases(const CommandEnv& env);

struct AliasNormalized {
  std::string command;
  std::vector<std::string> notes;  // "python → python3.12"
};
// The command with the words that name a program behind a link replaced by
// the real program's name.
AliasNormalized NormalizeCommandAliases(std::string_view command, const AliasResolver& resolve);

// The one decision for every command a Runtime runs, whoever is asked: the
// exec-guard shims, the tool server's exec tool, the executor starting a
// kept service and the broker judging an ask. DecideCommandInScope, and
// when that allows the command, again with its aliased program words
// replaced (the stricter of the two stands). `aliases` empty: resolved in
// env's search folders.
Decision DecideRuntimeCommand(std::string_view command, const GrantedTiers& granted, const CommandEnv& env,
                              const Scope& scope, std::string_view work_dir = {}, const AliasResolver& aliases = {});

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
