// The deny list of shell command patterns ("Bash(cmd)" covers exactly that
// command, "Bash(prefix:*)" every command that starts with the prefix), the
// command names the exec guard intercepts, and the task-only tiers of a
// Runtime's permission arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vocab/command_env.h"
#include "vocab/perm.h"
#include "vocab/scoped_perms.h"

namespace vocab {

// The same list for every grant: credential readers on credential roots,
// credential tools, destructive commands, system-changing operations forms.
const std::vector<std::string>& DeniedToolPatternsBase(const GrantedTiers& granted);
// The base list followed by its absolute-path forms in `env`.
std::vector<std::string> DeniedToolPatternsIn(const GrantedTiers& granted, const CommandEnv& env);
// A segment of the command (lower-cased) equals an exact pattern or starts
// with a prefix pattern.
bool DenyMatches(const std::vector<std::string>& patterns, std::string_view command);
// DenyMatches against DeniedToolPatternsIn(granted, env), looking up only the
// programs the command names instead of every program of the list.
bool DenyMatchesIn(const GrantedTiers& granted, const CommandEnv& env, std::string_view command);
// The bare command names that get an intercepting shim, sorted.
std::vector<std::string> DeniedCommandHeads(const GrantedTiers& granted);
// The tiers granted for the task and not on the device, in tier order.
base::Result<std::vector<PermKey>> AllowedToolPatternsFor(const ScopedPerms& perms);

}  // namespace vocab
