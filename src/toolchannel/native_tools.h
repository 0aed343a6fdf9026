// The policy on a Runtime's own file, search and shell tools: what each of
// them can do, whether it is proven to keep to the task's scope, whether the
// built-in tool server does the same job, and from that which of them an
// employee role keeps; and the evidence file of the tool-contract probe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace toolchannel {

struct ToolActionSpec {
  std::string action;
  std::string cls;    // READ, WRITE, EXEC, NETWORK, CREDENTIAL
  std::string scope;  // workspace, workspace+allowed_roots, unbounded
  std::string why;
};

struct ToolAdapterProof {
  bool proven = false;
  std::string basis;
  std::string todo;
};

struct NativeToolProfile {
  std::string tool;
  std::string capability;  // file_io, shell, project_discovery, code_intelligence, design_context
  std::vector<ToolActionSpec> actions;
  ToolAdapterProof proof;
  std::string controlled_equivalent;
  std::string confined_by;
};

// A fresh copy of the twelve profiles (the reference Runtime's tool names).
std::vector<NativeToolProfile> NativeToolProfiles();

// file_io, shell and project_discovery for every role; code_intelligence
// for developer, fullstack, security and sre; design_context for developer
// and fullstack.
std::set<std::string> CapabilitiesForRole(std::string_view role);

struct ToolChainDecision {
  std::string tool;
  std::string capability;
  bool mounted = false;
  std::vector<std::string> classes;  // distinct, sorted
  std::string widest_scope;
  std::string verdict;  // CAPABLE or CAPABILITY_INCOMPATIBLE
  bool deny = false;
  std::string confined_by;
  std::string why;
  std::string todo;
};
std::vector<ToolChainDecision> ToolChainDecisionsFor(std::string_view role);

// The employee template ids, in table order.
const std::vector<std::string>& BuiltinEmployeeTemplateIDs();
// The sorted tools denied for at least one role (the empty role and every
// built-in template).
std::vector<std::string> DeniedNativeToolsUnion();

// ---------------------------------------------------------------- evidence

struct ToolContractEvidence {
  std::string kind;
  std::string version;
  std::map<std::string, std::string> tiers;  // write, exec → grade
  base::Time at;
};
// <MARROWBAY_CONFIG_DIR or ~/.marrowbay>/tool_contract_evidence.json.
std::string ToolContractEvidencePath();
std::vector<ToolContractEvidence> LoadToolContractEvidence(const std::string& path);
// Replaces the entry of the same kind and version; errors are ignored.
void SaveToolContractEvidence(const std::string& path, std::string_view kind, std::string_view version,
                              const std::map<std::string, std::string>& tiers, const base::Time& at);

}  // namespace toolchannel
