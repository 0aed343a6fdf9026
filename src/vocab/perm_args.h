// The permission arguments of one Runtime run as the permission layer builds
// them for a scope, with notes on what they do and do not enforce.
#pragma once

#include <string>
#include <vector>

namespace vocab {

struct PermArgs {
  std::vector<std::string> args;
  std::vector<std::string> notes;
  bool execUnenforceable = false;  // exec granted, but no switch expresses it
  bool readOnlyEnforced = false;   // a read-only run can be enforced
  bool noDenyArgs = false;         // no arguments deny tools outside the grants
};

}  // namespace vocab
