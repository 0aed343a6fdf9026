// Windows AppContainers: whether this machine can create their profiles,
// the profile calls, access entries for a container's identity on files and
// folders, and the start of a child inside a container. Elsewhere
// AppContainers do not exist: the probe says so and every call fails with
// kind "unsupported".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace platform {

struct AppContainerSupport {
  bool available = false;
  std::string text;  // what was proven, or why it is not available
};

// The probe creates a temporary profile and deletes it again, every time it
// is asked (a profile can be refused by policy even where the functions
// exist).
AppContainerSupport ProbeAppContainer();

// The profile calls. SIDs are passed as text ("S-1-15-2-..."). A failing
// call gives "<function> 返回 HRESULT 0x%08X" with kind "hresult", or
// "hresult_exists" when the profile exists already (0x800700B7).
base::Result<std::string> CreateAppContainerProfile(const std::string& name, const std::string& displayName,
                                                    const std::string& description,
                                                    const std::vector<std::string>& capabilitySids);
base::Result<std::string> DeriveAppContainerSid(const std::string& name);
base::Error DeleteAppContainerProfile(const std::string& name);

// Checks SID texts (as capabilities are given): the first one that does not
// convert is an error naming it.
base::Error CheckSidTexts(const std::vector<std::string>& sids);

// One access entry for a SID, as the explicit-access record takes it.
struct AccessEntry {
  std::uint32_t mask = 0;
  int mode = 1;         // 1 grant, 3 deny
  int inheritance = 0;  // 3: folders and files below inherit; 0: none
};

// Merges the entries into the path's access list (read, merge, write back;
// owner, group and audit list untouched). A path whose attributes cannot be
// read changes nothing and fails with kind "not_found". Updates of access
// lists are serialised across the processes of the session, so that two
// starts granting on one path do not lose each other's entries.
base::Error GrantAccess(const std::string& path, const std::string& sid, const std::vector<AccessEntry>& entries);
// Removes every explicit entry of the SID from the path's access list; a
// missing path is no error.
base::Error RevokeAccess(const std::string& path, const std::string& sid);
// The explicit entries of the SID on the path (for tests and diagnosis).
base::Result<std::vector<AccessEntry>> AccessEntriesOf(const std::string& path, const std::string& sid);

// The identity a child is started with inside a container.
struct AppContainerStart {
  std::string sid;                           // the profile's SID
  std::vector<std::string> capabilitySids;  // enabled capabilities
};

// Starts the child as StartProcess does, inside the container: created
// suspended with the container's security capabilities and only its three
// standard handles inherited, placed in its kill-on-close Job Object before
// it runs (when that fails the child is terminated and the start fails), then
// resumed. No working AppContainer: an error, never an unconfined start.
base::Result<std::unique_ptr<Process>> StartProcessInAppContainer(const ProcessSpec& spec,
                                                                   const AppContainerStart& container);

}  // namespace platform
