// Per-task Runtime homes: a folder under the configuration root that keeps a
// Runtime's sessions from one turn of a task to the next, swept once it has
// not been used for a while; a throw-away temporary folder when no per-task
// home can be named. Also the relocation of Claude Code's login files into
// its configuration folder for runs inside the OS boundary.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace selection {

// <configuration root>/runtime-homes, or empty without a root.
std::string RuntimeHomeRoot();
// Whether the kind's sessions live in its per-task home (qwen).
bool RuntimeHomePerTask(std::string_view kind);
// The trimmed word after the first `flag`; empty when absent or last.
std::string McpEntryFlagValue(const std::vector<std::string>& args, std::string_view flag);

struct RuntimeHome {
  std::string path;
  bool kept = false;
  std::function<void()> cleanup;  // always callable
};
// The kept home named by the entry's --task and --workspace values, or a
// new temporary folder named with `prefix`. A kept home's last-used stamp is
// refreshed and it is leased to this process, so no sweep removes it while
// this process runs.
base::Result<RuntimeHome> RuntimeHomeFor(std::string_view kind, std::string_view command,
                                         const std::vector<std::string>& args, std::string_view prefix);
// The same under an explicit root (empty: no kept homes).
base::Result<RuntimeHome> RuntimeHomeIn(const std::string& root, std::string_view kind,
                                        const std::vector<std::string>& args, std::string_view prefix,
                                        const base::Time& now);

// Removes the homes under `root` not used for more than `maxAge` at `now`.
// Age is read from a home's last-used stamp (its folder's modification time
// when it has none). Homes handed out in this process and homes leased to a
// live process are kept; plain files are left alone; failures are silent.
void SweepStaleRuntimeHomes(const std::string& root, std::chrono::nanoseconds maxAge, const base::Time& now);

struct AuthRelocation {
  std::string EnvVar;
  std::string Dir;
  std::string LegacyState;
  std::string RelocatedState;
  std::string Credentials;
  std::string Why;
};
// Only claude has one.
bool RuntimeAuthRelocationFor(std::string_view kind, std::string_view home, AuthRelocation* out);
// (environment, note): the user's own value of the variable always wins.
std::pair<std::vector<std::string>, std::string> ApplyRuntimeAuthRelocation(std::string_view kind,
                                                                            const std::vector<std::string>& env,
                                                                            std::string_view home);
// Copies the legacy state file to the relocated place once; the note says
// what was done or what failed (empty when there was nothing to do).
std::string SeedRelocatedAuthState(const AuthRelocation& r);
// A non-empty regular file.
bool AuthStatePresent(std::string_view path);

}  // namespace selection
