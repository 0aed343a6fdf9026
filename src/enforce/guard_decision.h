// The decision of a gate's run, shared by the shims, the broker, the tool
// server and the executor's kept services: what a guarded command's line
// is judged as, the command environment it is judged in, and the decision
// itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforce/gate_files.h"
#include "platform/os.h"
#include "vocab/command_decision.h"
#include "vocab/command_env.h"
#include "vocab/perm.h"
#include "vocab/scope.h"

namespace enforce {

// --- what the guard judges --------------------------------------------------

// What the guard judges of a command it stands in front of: the command
// line as written; for a guarded shell its -c text, or the whole line when
// the shell's options cannot be read; nothing (`judged` false) for a
// guarded shell that runs a script or its standard input, whose commands
// meet the shims themselves.
struct GuardedText {
  bool judged = true;
  std::string text;
  // The words of one simple command the text is, when it is one.
  std::optional<std::vector<std::string>> words;
};
GuardedText GuardedCommandText(std::string_view name, const std::vector<std::string>& args);

// --- the decision ----------------------------------------------------------

// The command environment every decision of a gate's run is made in: the
// run's Runtime kind, and the folders of `path_list` (the searcher's PATH
// and the executor's) but the gate's shim folder. The shims, the tool
// server, the broker and the executor's kept services all judge in it,
// with vocab::DecideRuntimeCommand.
vocab::CommandEnv GuardCommandEnv(const GateContext& ctx, std::string_view path_list,
                                  platform::Os os = platform::HostOs());

// The decision of a gate's run (the shims' and the broker's):
// vocab::DecideRuntimeCommand, and, for a run inside the OS boundary
// (ctx.confined) without write, a build, test, install or artifact command
// that exec allows needs write as well: its outputs land in the workspace,
// where the boundary refuses every write. It is asked for on a card, or
// refused with that reason, instead of failing inside the boundary.
vocab::Decision DecideGuarded(const GateContext& ctx, std::string_view command, const vocab::GrantedTiers& granted,
                              const vocab::CommandEnv& env, const vocab::Scope& scope, std::string_view work_dir,
                              const vocab::AliasResolver& aliases = {});

// --- the Runtime's own login -----------------------------------------------

// The words of one simple command: no operators, redirections, expansions
// or substitutions; plain single and double quotes are removed. nullopt
// otherwise.
std::optional<std::vector<std::string>> SimpleCommandWords(std::string_view text);
// The argv is exactly one of the kind's own login reads.
bool IsOwnAuthSimpleCommand(std::string_view kind, const std::vector<std::string>& argv);

// Service and deployment tools that mark a journal line.
bool IsSysopsHead(std::string_view head);

}  // namespace enforce
