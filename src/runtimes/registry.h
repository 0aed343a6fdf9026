// The registry of Runtime kinds: one ordered list of rows, the thirteen
// built-in ones first. Lookups return the first match in table order.
//
// The built-in rows are a table filled once, on first use, in one fixed
// pass; afterwards only PublishRuntimeRegistry replaces the live list
// (user-declared rows appended to the built-in ones).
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
#include "runtimes/install_specs.h"
#include "runtimes/runtime_spec.h"

namespace runtimes {

// Constructors of the built-in adapters. The qwen constructor wraps the
// table-driven adapter over the qwen-code spec; `spec` builds the
// table-driven adapter over a spec (NewSpecAdapterWith).
struct BuiltinAdapterConstructors {
  std::function<std::unique_ptr<RuntimeAdapter>()> claude, codex, gemini, agy;
  std::function<std::unique_ptr<RuntimeAdapter>(std::unique_ptr<RuntimeAdapter> specAdapter)> qwen;
  SpecAdapterFactory spec;
};
// The built-in adapters' own constructors (those of the built-in rows).
BuiltinAdapterConstructors DefaultAdapterConstructors();
// The thirteen built-in rows with their adapters made by `ctors`; a row
// whose constructor is missing answers New() with error kind "unavailable".
// The built-in rows are these over the default constructors; a test that
// tries other adapters publishes its own (PublishRuntimeRegistry).
std::vector<RuntimeDescriptor> BuildBuiltinRuntimeDescriptors(const BuiltinAdapterConstructors& ctors);

// The protocol rows ("acp", "mcp"): no one executable behind them.
bool IsProtocolRuntimeKind(std::string_view kind);
// The install spec of a row: a user-declared or protocol row's own; of a
// built-in executable kind, RuntimeInstallSpecFor over `catalogue` (the
// provisioning layer's, handed in by the caller; empty: every kind is "not
// in the catalogue").
InstallSpec InstallSpecOfRow(const RuntimeDescriptor& row, const RuntimeInstallRecipeLookup& catalogue);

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
