// The parts of the Windows AppContainer boundary that do not touch the
// system: the profile name of a run, its capabilities, the access entries
// one grant writes, the failure value of the profile calls, and the profile
// SID resolution that reuses an existing profile. The Windows calls
// themselves sit in the platform layer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "enforce/boundary_grants.h"
#include "enforce/sandbox_plan.h"
#include "vocab/perm.h"

namespace enforce {

inline constexpr const char* kAcProfileDisplayName = "MarrowBay Runtime Sandbox";

// "mb-" and the first 16 hex digits of a SHA-256 over the workspace, the six
// tiers read, write, exec, web, push, danger with their grant, and the
// trimmed, lower-cased Runtime kind; with sysops granted (or system targets
// in the plan) also "sysops" and the system targets, so that the entries a
// sysops run writes onto system folders serve no run without them.
std::string AppContainerProfileName(const SandboxPlan& plan);

// internetClient, plus internetClientServer when web or push is granted.
std::vector<std::string> AppContainerCapabilities(const vocab::GrantedTiers& granted);
// (name, SID text) of the names the capability table knows, in order.
std::vector<std::pair<std::string, std::string>> CapabilitySidTexts(const std::vector<std::string>& names);

// One access entry as the Windows explicit-access record takes it.
struct AcAceEntry {
  std::uint32_t mask = 0;
  int mode = 0;         // 1 grant, 3 deny
  int inheritance = 0;  // 3 folders and files below inherit, 0 none
  bool operator==(const AcAceEntry&) const = default;
};
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericReadExecute = 0x1200A9;
inline constexpr std::uint32_t kFileDelete = 0x10000;
inline constexpr std::uint32_t kFileTraverse = 0x20;
// The entries one rule writes onto a folder or file; none: nothing to write.
std::vector<AcAceEntry> AcAceEntriesFor(const AcAccess& access, bool deny, bool isDir);

// The failure of a profile call: "<api> 返回 HRESULT 0x%08X"; kind
// "hresult", or "hresult_exists" for 0x800700B7 (the profile exists).
inline constexpr std::uint32_t kHresultAlreadyExists = 0x800700B7;
base::Error HresultError(std::string_view api, std::uint32_t hr);
// True for the already-exists failure, also when wrapped.
bool IsAlreadyExistsHresult(const base::Error& err);

// The profile's SID (as text): created, or derived when the profile exists.
using SidCall = std::function<base::Result<std::string>()>;
base::Result<std::string> ResolveAppContainerSid(const SidCall& create, const SidCall& derive,
                                                 const std::function<bool(const base::Error&)>& alreadyExists);

}  // namespace enforce
