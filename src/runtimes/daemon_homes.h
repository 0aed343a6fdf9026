// Build-daemon homes: every set of effective permission tiers gets its own
// Gradle home (a bucket folder under <config root>/build named by the tier
// fingerprint), so a daemon started by a run with one set of tiers never
// serves a run with another. A new bucket home is seeded from the user's own
// Gradle home (distribution and downloaded dependencies).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vocab/perm.h"

namespace runtimes {

struct ToolDaemonHome {
  std::string EnvVar;    // the variable naming the daemon's home
  std::string SubDir;    // its folder inside the bucket
  std::string SeedFrom;  // the tool's usual home, relative to the home folder
  std::string Remark;
};
const std::vector<ToolDaemonHome>& ToolDaemonHomes();
// Paths copied from the user's tool home into a new bucket home, "/"-written.
const std::vector<std::string>& ToolBucketSeeds();

// Where the buckets live and whose home seeds them; the host's by default.
struct DaemonHomeContext {
  std::string configRoot;  // blank: no build root
  std::string home;        // blank: no default seed source
  std::chrono::seconds copyLimit{180};
  std::string cp = "/bin/cp";
};
DaemonHomeContext HostDaemonHomeContext();

std::optional<std::string> BuildDaemonRootDir(const DaemonHomeContext& c = HostDaemonHomeContext());
std::optional<std::string> BuildDaemonBucketDir(const vocab::GrantedTiers& tiers,
                                                const DaemonHomeContext& c = HostDaemonHomeContext());

// NAME=home entries of the bucket's daemon homes, creating (and seeding)
// them; none when there is no bucket or a home cannot be created.
std::vector<std::string> BuildToolDaemonEnv(const std::vector<std::string>& env, const vocab::GrantedTiers& tiers,
                                            const DaemonHomeContext& c = HostDaemonHomeContext());
// The environment with those entries in place of any entry of the same name
// (compared exactly); unchanged when there are none.
std::vector<std::string> ApplyToolDaemonEnv(const std::vector<std::string>& env, const vocab::GrantedTiers& tiers,
                                            const DaemonHomeContext& c = HostDaemonHomeContext());

// The user's own home of a tool: the variable's last value in env, else the
// home folder joined with seed_from; only an absolute, existing folder
// outside the build root counts.
std::optional<std::string> SeedSourceFor(const std::vector<std::string>& env, const std::string& var,
                                         const std::string& seed_from, const DaemonHomeContext& c);
// Whether path lies within root (lexically; root itself counts).
bool Within(const std::string& path, const std::string& root);
// Copies the missing seeds of source into home; silent on failure.
void SeedToolBucket(const std::string& home, const std::string& source, const DaemonHomeContext& c);
// Copies a folder to target through a private staging folder and one
// atomic rename: the target exists whole or not at all.
bool CloneSeedDir(const std::string& source, const std::string& target, const DaemonHomeContext& c);
// "cp -a --reflink=auto", then plain "cp -a", within one time limit.
bool CloneTree(const std::string& source, const std::string& target, const DaemonHomeContext& c);

// A long-running build process of a workspace outside the run's bucket.
struct ForeignDaemon {
  long long Pid = 0;
  std::string Cmdline;
  std::string Home;  // the Gradle home it serves; empty when unknown
  // "pid %d（%s）" with the clipped command line.
  std::string Text() const;
};
struct ForeignDaemons {
  std::vector<ForeignDaemon> daemons;
  bool available = false;  // false: no detection on this system; report nothing
};
// Linux: the Gradle daemons of this user started from within the workspace
// whose Gradle home is not the bucket home of these tiers. Elsewhere not
// available.
ForeignDaemons DetectForeignDaemons(const std::string& workspace, const vocab::GrantedTiers& tiers,
                                    const DaemonHomeContext& c = HostDaemonHomeContext());

}  // namespace runtimes
