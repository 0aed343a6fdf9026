// What the command front asks of later layers that are not command handlers.
#include <string>
#include <vector>

#include "wire_front.h"

#include "runtimes/registry.h"
#include "workspaces/binding.h"

front::ConfigRules ProgramConfigRules() {
  front::ConfigRules rules;
  rules.adopt = workspaces::AdoptWorkspaceGroup;
  rules.check = workspaces::CheckWorkspaceBinding;
  rules.runtime_kinds = [] {
    std::vector<std::string> kinds;
    for (const auto& row : *runtimes::RuntimeRegistry()) kinds.push_back(row.Kind);
    return kinds;
  };
  return rules;
}
