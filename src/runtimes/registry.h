// The registry of Runtime kinds: one ordered list of rows, the thirteen
// built-in ones first. Lookups return the first match in table order.
//
// The built-in rows are filled once, on first use (or by InitRuntimeRegistry
// at start-up), in one fixed pass; afterwards only PublishRuntimeRegistry
// replaces the live list (user-declared rows appended to the built-in ones).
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

// The install spec of a kind from the install catalogue of the provisioning
// layer; while none is given every kind is reported not installable with
// a sentence saying that the catalogue is not connected.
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
void SetBuiltinAdapterConstructors(BuiltinAdapterConstructors ctors);

// Rebuilds the built-in rows (and resets the live list to them) with the
// given install-spec source. Call once at start-up, before any reader.
void InitRuntimeRegistry(InstallSpecSource installSpecFor);

// The thirteen built-in rows with their columns filled.
const std::vector<RuntimeDescriptor>& BuiltinRuntimeDescriptors();
// The live list (a snapshot that stays valid while held).
std::shared_ptr<const std::vector<RuntimeDescriptor>> RuntimeRegistry();
// Replaces the live list.
void PublishRuntimeRegistry(std::vector<RuntimeDescriptor> rows);

// The first row whose Kind or one of whose Aliases equals the trimmed,
// lower-cased name (each row's kind before its aliases).
std::optional<RuntimeDescriptor> LookupDescriptorByKind(std::string_view name);
// By executable: lower-cased base name without a trailing ".exe"; first an
// exact BinExact match over all rows, then a BinPrefix match over all rows.
// Paths are split at "/" and also at "\" when `os` is Windows.
std::optional<RuntimeDescriptor> LookupDescriptorByBin(std::string_view path, platform::Os os = platform::HostOs());

// "generic" gives the generic adapter; otherwise the New of the row found
// by kind; error kind "not_found" for an unknown kind.
base::Result<std::unique_ptr<RuntimeAdapter>> NewAdapterForKind(std::string_view kind);

// The shared install spec of the protocol rows (acp, mcp).
InstallSpec ProtocolInstallSpec();

}  // namespace runtimes
