// The shell command classifier: every command line gets exactly one
// CommandClass, from which the needed tier follows. It never runs the
// command; it reads the file system only to recognise program paths.
#pragma once

#include <string>
#include <string_view>

#include "vocab/command_env.h"
#include "vocab/perm.h"

namespace vocab {

// The class of a whole command line, possibly compound, in a lookup
// environment. Never fails; unrecognised input is unknown.
CommandClass ClassifyCommandIn(std::string_view command, const CommandEnv& env);
// The same with an empty environment.
CommandClass ClassifyCommand(std::string_view command);

// Helpers of the classifier, over lower-cased text.
// "git -C repo --no-pager log" -> "git log"; "" when not a git subcommand.
std::string StripGitGlobalFlags(std::string_view text);
bool RmIsRecursive(std::string_view text);
bool MatchFindWriteAction(std::string_view text);
bool MatchFindExecAction(std::string_view text);

}  // namespace vocab
