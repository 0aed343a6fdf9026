// The developer tools the agent knows how to find, judge and install (27
// rows keyed by a short tool name), the eight environment categories, and
// which categories each tool belongs to. Built once, read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provision/records.h"

namespace provision {

// The 27 registry rows by name. Callers that list names sort them (a map
// iterates sorted already).
const std::map<std::string, EnvEntry>& EnvRegistry();

// The registry row of exactly that name (bytes, no trimming or case
// folding), else the row of a Runtime kind that installs from npm, else
// none. EnvEntryFor is the same operation.
std::optional<EnvEntry> LookupEnvEntry(std::string_view name);
inline std::optional<EnvEntry> EnvEntryFor(std::string_view name) { return LookupEnvEntry(name); }
// Whether the name is a Runtime kind's row (never listed, probed by
// ProbeAll or categorised).
bool IsRuntimeEnvEntry(std::string_view name);

struct EnvCategoryMeta {
  std::string Category;
  std::string Label;
  std::string Why;
  std::string AutoProvision;  // "base", "on_demand", "never"
  bool CredentialControlled = false;
  bool RegistrationTriggered = false;
};
base::Json EnvCategoryMetaToJson(const EnvCategoryMeta& m);

// A_BASE .. H_DOMAIN.
const std::map<std::string, EnvCategoryMeta>& EnvCategories();
// The eight rows in the order A_BASE .. H_DOMAIN.
std::vector<EnvCategoryMeta> AllEnvCategoryMeta();
// Tool name to its categories, the main one first.
const std::map<std::string, std::vector<std::string>>& ToolCategories();

// The tools filed under the category, sorted by bytes; empty for an unknown
// category.
std::vector<std::string> ToolsInCategory(std::string_view category);
// ToolsInCategory("A_BASE"): go, python.
std::vector<std::string> BaseToolchains();

// Splits a version flag on white space ("version --client" is two words).
std::vector<std::string> VersionArgs(const EnvEntry& e);

}  // namespace provision
