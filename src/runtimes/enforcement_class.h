// For one Runtime kind and one permission tier: which arguments carry the
// tier on the Runtime's command line (its permission wire), and whether the
// Runtime itself holds the line once they are passed. Answered from the
// adapter's declarations; the Runtime is never run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtimes/adapter.h"

namespace runtimes {

inline constexpr std::string_view kRuntimeEnforced = "runtime_enforced";
inline constexpr std::string_view kRuntimeSelfGoverned = "runtime_self_governed";
inline constexpr std::string_view kEnforcementUnsupported = "unsupported";

struct PermissionEnforcement {
  std::string Kind;   // trimmed and lower-cased; an alias stays the alias
  std::string Tier;   // exactly as asked
  std::string Class;  // one of the three words above
  std::vector<std::string> Args;
  std::string Why;
};

struct PermWire {
  std::vector<std::string> args;
  bool enforceable = false;
  bool present = false;  // args not empty
};
PermWire PermWireFor(const RuntimeAdapter& adapter, std::string_view tier);

struct CombinedPermWire {
  std::vector<std::string> args;
  bool readWriteEnforceable = false;
  bool execEnforceable = false;
  bool used = false;  // the adapter has a combined form and it gave arguments
};
CombinedPermWire CombinedPermWireOf(const RuntimeAdapter& adapter, bool write, bool exec);

PermissionEnforcement PermissionEnforcementOf(std::string_view kind, const RuntimeAdapter& adapter,
                                              std::string_view tier);

// The entry point: the seven tier words only (byte for byte); unknown kinds
// are unsupported. Never fails.
PermissionEnforcement PermissionEnforcementFor(std::string_view kind, std::string_view tier);

}  // namespace runtimes
