// The device's permission tiers as the user sets and reads them here:
// `grant TIER...` raises tiers for this device in the current workspace, and
// `perms [--json]` shows every tier with its state, the Runtime the machine
// is pinned to and what happens when write is missing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "front/config.h"
#include "front/io.h"
#include "gateway/client.h"
#include "platform/cancel.h"

namespace enforce {

// The long description of each tier, in tier order.
const std::vector<std::pair<std::string, std::string>>& PermDescriptions();
std::string PermDesc(const std::string& tier);
// The start-up check that every tier has a description and no more.
base::Error CheckPermDescriptions();

struct PermReportEntry {
  std::string key;
  std::string state;  // "effective", "pending" or "off"
};

// The document of `perms --json`.
struct PermsReport {
  int schema = 1;
  std::string device;
  std::string workspace;
  std::vector<PermReportEntry> perms;
  std::string runtime;
  std::string adapter_name;
  std::string adapter_label;
  bool readonly_enforceable = false;
  bool write_effective = false;
  std::string enforce_warning_code;
};
base::Json ToJson(const PermsReport& r);

// What of a Runtime's settings document the gateway gets: the permission
// rules ({"permissions": {allow, deny, ask, additionalDirectories,
// defaultMode, disableBypassPermissionsMode}}) and nothing else.
base::Json SettingsForGateway(const base::Json& settings);
// The settings-file records sent with a grant: SettingsForGateway of
// ~/.claude/settings.json of `home`, or none.
base::Json LocalSettingsFiles(const std::string& home);

// `home` is where ~/.claude/settings.json is read (the user's home when
// not given).
base::Error GrantPerms(const platform::CancelToken& ctx, front::Config& cfg, const std::vector<std::string>& tiers,
                       front::Io& io, gateway::ClientOptions opts = {},
                       const std::optional<std::string>& home = std::nullopt);
base::Result<PermsReport> PermsProbe(const platform::CancelToken& ctx, front::Config& cfg,
                                     gateway::ClientOptions opts = {});
base::Error ShowPerms(const platform::CancelToken& ctx, front::Config& cfg, front::Io& io,
                      gateway::ClientOptions opts = {});
// "--json" anywhere among `args` prints the report, else the text view.
base::Error ShowPermsCmd(const platform::CancelToken& ctx, front::Config& cfg, const std::vector<std::string>& args,
                         front::Io& io, gateway::ClientOptions opts = {});

// The Runtime line of the text view and whether the machine is pinned.
std::pair<std::string, bool> RuntimePinLineForPerms(const std::string& runtime, const std::string& kind);

}  // namespace enforce
