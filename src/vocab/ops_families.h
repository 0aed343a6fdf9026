// Operations programs (system package managers, service managers, firewalls,
// disk tools, containers, orchestration, infrastructure and cloud command
// lines) described by one family table, and the class each invocation gets.
// Texts reaching these functions are lower-cased.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/perm.h"

namespace vocab {

struct CommandEnv;

struct OpsClass {
  CommandClass command_class;  // read_only, build_test, sysops or system_modification
  bool ops = false;            // false when the text is no operations command
};
OpsClass ClassifyOpsCLI(std::string_view text);

// What a system operation acts on: every positional word after the
// subcommand words. `unreadable` is set when one of them holds a shell
// character that makes its real value unknown (* ? $ ` " ' < >); the caller
// then cannot tell the target and must refuse.
struct OpsTargets {
  bool found = false;  // the command is an operations command of class sysops with a target
  bool unreadable = false;
  std::vector<std::string> targets;
};
OpsTargets OpsCLISystemTargets(std::string_view command, const CommandEnv& env);

// Matchers of the classifier, one command text each.
bool MatchSystemModifyOrDevInstall(std::string_view text);
bool MatchOpsCLISysOps(std::string_view text);
bool MatchOpsCLILocal(std::string_view text);
bool IsReadOnlyOpsCLI(std::string_view text);
bool MatchProcessSignal(std::string_view text);

// "Bash(<name> <entry>:*)" deny patterns of every family, in table order.
std::vector<std::string> OpsCLICommandDenies();
// Calls `pred` with the name and entry of each of those patterns, in the
// same order, until it answers true; whether it did. Nothing is built.
bool AnyOpsCLICommandDeny(const std::function<bool(std::string_view name, std::string_view entry)>& pred);
// Every family name and alias in table order.
std::vector<std::string> OpsCLIGatedHeads();

}  // namespace vocab
