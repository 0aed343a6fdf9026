// The folders where the agent and the desktop program keep their own files:
// the configuration root, its "-protected" sibling (the identity store) and
// its "-gate" sibling (per-run exec-guard folders and tool journals).
// Every function is pure: it reads the environment and the home folder at
// each call and never creates a folder. An empty string means no root is
// known; callers then skip or refuse the work that needs one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os.h"

namespace vocab {

// Reads one environment variable ("" when unset).
using GetenvFn = std::function<std::string(const std::string&)>;

// The process environment.
std::string ProcessGetenv(const std::string& name);

// The variable that moves the configuration root.
inline constexpr char kConfigDirEnv[] = "MARROWBAY_CONFIG_DIR";

// Joins path elements for the named system. Windows: each element has "/"
// turned into "\" and its leading and trailing "\" removed, empty elements
// are dropped, the rest joined by one "\" with no other cleaning; a leading
// "\" or "\\" of the first element (a rooted or UNC path) is kept. Other
// systems: elements joined by "/" and the result cleaned ("" when every
// element is empty).
std::string JoinForOS(platform::Os os, const std::vector<std::string>& parts);

// MARROWBAY_CONFIG_DIR (trimmed) through `getenv` when that is given and the
// value is not blank, returned as it is; else "" for a blank home; else the
// home joined with ".marrowbay".
std::string MarrowBayConfigRootFor(platform::Os os, const std::string& home, const GetenvFn& getenv);
// The same for a given home and environment on this system, followed by
// "-protected" / "-gate" ("" when the root is "").
std::string MarrowBayProtectedRootFor(const std::string& home, const GetenvFn& getenv);
std::string MarrowBayGateRootFor(const std::string& home, const GetenvFn& getenv);

// This system, the user's home folder (HOME, else the account database; ""
// when neither is known) and the process environment.
std::string MarrowBayConfigRoot();
std::string MarrowBayProtectedRoot();
std::string MarrowBayGateRoot();

// The identity paths under a configuration root, in order: root+"-protected",
// root/config.json, root/provider_profiles.json, root/workspaces. A blank root
// gives no list.
std::vector<std::string> MarrowBayIdentityRootsFor(platform::Os os, const std::string& root);

// The identity paths of a root moved by MARROWBAY_CONFIG_DIR (trimmed); no
// list when the variable is unset or blank. The credential deny list adds
// these so that a Runtime cannot touch an identity store kept away from home.
std::vector<std::string> MarrowBayIdentityDenyRootsFor(platform::Os os, const GetenvFn& getenv);
std::vector<std::string> MarrowBayIdentityDenyRoots();

}  // namespace vocab
