// The agent's settings for one command, read from config.json, the
// MARROWBAY_* environment and the command's flags, and the identity
// directory where config.json and the workspace archive live.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "front/io.h"

namespace front {

struct Config {
  // Stored in config.json (keys in brackets).
  std::string api;                 // [api] gateway base address, no trailing "/"
  std::string ws;                  // [workspace] workspace id
  std::string token;               // [token] workspace access token
  std::string device;              // [device] this device's id
  std::string path;                // [path] local project folder
  std::string runtime;             // [runtime] Runtime command (empty: scheduler picks)
  base::Duration watch_every{0};   // [watch_every] nanoseconds, left out when zero
  base::Duration watch_stall{0};   // [watch_stall] nanoseconds, left out when zero
  int max_parallel = 0;            // [max_parallel] left out when zero
  std::string runtime_kind;        // [runtime_kind] adapter kind

  // Not stored.
  base::Duration interval{0};      // polling interval
  bool once = false;               // one round, then stop
  std::string from;                // source device for pull
  bool no_resume = false;          // start a new Runtime session
  bool allow_unenforced_readonly = false;
  bool full = false;               // push the full manifest
  bool json = false;               // machine-readable output
  Words args;                      // positional words of the command
  base::Duration timeout{0};       // limit of one task's run (zero: none)
  int64_t context_limit = 0;       // tokens (zero: off)
  double context_rotate_pct = 0;   // share of the limit at which the session is handed back
};

// Which parts of the workspace group this command named explicitly, by a
// non-blank MARROWBAY_* variable or by a flag present on the command line.
struct ExplicitParts {
  bool api = false;
  bool ws = false;
  bool token = false;
  bool path = false;
};

// What loading a configuration asks of later layers, handed in by the
// program. The workspace registry's two steps (an empty one does nothing
// and refuses nothing):
//  - adopt: completes the group from the archive when the workspace was named
//    explicitly (may change ws, api, token, path; notes go to io.out);
//  - check: refuses a workspace, token and gateway that do not belong together.
// And the Runtime registry's kinds that the --runtime-kind usage names, in
// registry order (asked each time the flags are set up; empty: none named).
using AdoptWorkspaceGroupFn = std::function<base::Error(Config&, const ExplicitParts&, Io&)>;
using CheckWorkspaceBindingFn = std::function<base::Error(const Config&, const ExplicitParts&)>;
struct ConfigRules {
  AdoptWorkspaceGroupFn adopt;
  CheckWorkspaceBindingFn check;
  std::function<std::vector<std::string>()> runtime_kinds;
};

// Names of the identity items kept in the protected root.
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kWorkspacesDirName = "workspaces";

// The identity directory: the protected root once it exists and holds every
// identity item that the configuration root still has; otherwise the
// configuration root. Empty when no root is known.
std::string IdentityDir();
// Where one identity item ("config.json" or "workspaces") is read and written:
// the protected root when the item is there (or is nowhere and the protected
// root exists), else the configuration root. Empty when no root is known.
std::string IdentityItemPath(std::string_view item);
// config.json of the identity store; empty when no root is known.
std::string ConfigPath();
// The workspace archive folder; empty when no root is known.
std::string WorkspacesDir();

// Variables the program took out of its own environment at start, so that
// no other process reads them there (the workspace token), by name; the
// configuration reads them as if they still stood in the environment.
using TakenEnv = std::map<std::string, std::string, std::less<>>;

// Builds the Config of one command: config.json < environment < flags, then
// the workspace-group adoption, defaults, the required workspace and token,
// and the binding check (both from `rules`). `word` names the flag set in
// the parser's messages; flag errors and the flag listing go to io.err,
// adoption notes to io.out.
base::Result<Config> LoadConfig(std::string_view word, const Words& words, Io& io, const ConfigRules& rules,
                                const TakenEnv& taken = {});

// Splits command words into flag words (with the values they take) and
// positional words, both in order.
std::pair<Words, Words> SplitArgs(const Words& words);

// The flag listing of LoadConfig's flag set (the token flag without its value).
std::string ConfigFlagUsage(std::string_view word, const ConfigRules& rules);

// "cli-" + the trimmed host name, or "cli-unknown-host" when blank.
std::string DeviceIDForHost(std::string_view host);
std::string DeviceIDFromHostname();
// MARROWBAY_DEVICE, else the stored device of config.json, else the host rule.
std::string CanonicalDeviceID();
// Stores the id in config.json when the file has no non-blank device.
void PersistDeviceIdentityIfMissing(std::string_view id);

}  // namespace front
