// The registry of Runtime kinds: one ordered list of rows, the thirteen
// built-in ones first. Lookups return the first match in table order.
//
// The built-in rows are filled once, on first use (or by InitRuntimeRegistry
// at start-up), in one fixed pass; afterwards only PublishRuntimeRegistry
// replaces the live list (user-declared rows appended to the built-in ones),
// and RefreshRuntimeInstallSpecs their install column when the install
// catalogue is connected.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/os.h"
#include "runtimes/descriptors.h"

namespace runtimes {

// The install spec of a kind: RuntimeInstallSpecFor over the provisioning
// layer's catalogue (install_specs.h). Without one every kind is "not in
// the catalogue".
using InstallSpecSource = std::function<InstallSpec(std::string_view kind)>;

// Constructors of the built-in adapters that are not table-driven. The
// qwen constructor wraps the table-driven adapter over the qwen-code spec.
struct BuiltinAdapterConstructors {
  std::function<std::unique_ptr<RuntimeAdapter>()> claude, codex, gemini, agy;
  std::function<std::unique_ptr<RuntimeAdapter>(std::unique_ptr<RuntimeAdapter> specAdapter)> qwen;
};
// The built-in adapters' own constructors (the default).
BuiltinAdapterConstructors DefaultAdapterConstructors();
// Replaces the constructors (tests). A row whose constructor is missing
// answers New() with error kind "unavailable".
void SetBuiltinAdapterConstructorsForTest(BuiltinAdapterConstructors ctors);

// Sets the install-spec source (empty: no catalogue); the built-in
// rows are filled again with it on the next read, and the live list is
// reset to them. Call at start-up, before any reader.
void InitRuntimeRegistry(InstallSpecSource installSpecFor);
// Asks the install-spec source again for the install column of the built-in
// kinds (in the built-in rows and in the live list); nothing when the rows
// were not filled yet. Run when the catalogue behind the source changes.
void RefreshRuntimeInstallSpecs();

// The thirteen built-in rows with their columns filled.
const std::vector<RuntimeDescriptor>& BuiltinRuntimeDescriptors();
// The live list (a snapshot that stays valid while held).
std::shared_ptr<const std::vector<RuntimeDescriptor>> RuntimeRegistry();
// Replaces the live list.
void PublishRuntimeRegistry(std::vector<RuntimeDescriptor> rows);

// The first row whose Kind or one of whose Aliases equals the trimmed,
// lower-cased name (each row's kind before its aliases).
std::optional<RuntimeDescriptor> LookupDescriptorByKind(std::string_view name);
// The last element of an executable path, trimmed of white space: trailing
// separators are dropped first, then a Windows drive prefix; "." for an
// empty path and a single separator for one made of separators only. Paths
// are split at "/" and also at "\" when `os` is Windows.
std::string ExecutableBaseName(std::string_view path, platform::Os os = platform::HostOs());
// By executable: the lower-cased ExecutableBaseName without a trailing
// ".exe"; first an exact BinExact match over all rows, then a BinPrefix
// match over all rows. Nothing is found for an empty name, "." or a lone
// separator.
std::optional<RuntimeDescriptor> LookupDescriptorByBin(std::string_view path, platform::Os os = platform::HostOs());

// "generic" gives the generic adapter; otherwise the New of the row found
// by kind; error kind "not_found" for an unknown kind.
base::Result<std::unique_ptr<RuntimeAdapter>> NewAdapterForKind(std::string_view kind);

// The shared install spec of the protocol rows (acp, mcp).
InstallSpec ProtocolInstallSpec();

}  // namespace runtimes
