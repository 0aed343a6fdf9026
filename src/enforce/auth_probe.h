// The login probe: whether a Runtime's login files stay readable and
// atomically rewritable, tried in this process and again by `vantrel
// auth-probe` started inside the OS boundary with the run's plan. A step
// that passes outside but fails inside stops the run before the Runtime
// starts: a token refresh that cannot be written would otherwise surface
// later as a revoked login that points at the wrong cause.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "enforce/auth_paths.h"
#include "enforce/os_boundary.h"
#include "enforce/sandbox_plan.h"
#include "platform/cancel.h"
#include "platform/os.h"
#include "platform/process.h"
#include "runtimes/launch.h"
#include "runtimes/login_state.h"

namespace enforce {

struct AuthProbeStep {
  std::string Name;  // read, write_open, make_reg, rename, make_dir
  bool OK = false;
  std::string Err;
};

struct AuthProbePath {
  std::string Path;
  std::string Dir;  // where the write steps ran; empty when the path is missing
  bool Exists = false;
  bool AtomicWrite = false;
  std::vector<AuthProbeStep> Steps;
};

struct AuthProbeReport {
  std::string Kind;
  std::string GOOS;
  std::string Home;
  std::vector<AuthProbePath> Paths;
  std::string Err;
};

base::Json AuthProbeReportJson(const AuthProbeReport& r);
base::Result<AuthProbeReport> ParseAuthProbeReport(std::string_view text);

// The command's paths: every read-only one, then every rewritable one.
std::vector<RuntimeAuthPath> AuthSpecsFromPaths(const std::vector<std::string>& paths,
                                                const std::vector<std::string>& rwPaths);
// Runs the steps on each path; no probe file is left behind.
AuthProbeReport ProbeAuthSpecs(std::string_view kind, const std::string& home,
                               const std::vector<RuntimeAuthPath>& specs);

// `auth-probe --kind K [--path P]... [--path-rw P]... [--json]`: one line of
// compact JSON on `out`; bad arguments are an error.
base::Error RunAuthProbe(const std::vector<std::string>& words, std::ostream& out);

// Of the lines, each trimmed, the last one that begins with "{"; empty when
// none does.
std::string LastJsonLine(std::string_view text);
// kind|workspace|granted tiers sorted and joined with ",".
std::string AuthPreflightKey(std::string_view kind, const SandboxPlan& plan);

// Output of a probe command started plainly or through a boundary starter.
struct ProbeOutput {
  std::string out;
  std::string err;
  base::Error error;  // could not start, or the run failed
};
ProbeOutput RunProbeProcess(const platform::CancelToken& ctx, platform::ProcessSpec spec,
                            runtimes::SandboxStarter* starter, std::chrono::milliseconds limit);

// What the preflight needs of its host; empty members use this process.
struct PreflightHost {
  platform::Os os = platform::HostOs();
  EnvLookup lookup;                                  // the process environment
  std::string home;                                  // blank: this user's home folder
  std::function<BoundaryAvailability()> availability;  // default: HostBoundaryAvailability
  std::string probeProgram;  // default: MARROWBAY_EXEC_GUARD_BIN, else this program
  // The boundary wrap of one start (required for an inside probe).
  std::function<runtimes::SandboxWrap(const runtimes::PreparedCommand&, const SandboxPlan*)> wrap;
  // The read-only form of the run's boundary for a probe of the Runtime's
  // program (linux_boundary.h); without a plan the probes' own. Empty: a
  // plain start outside, `wrap` inside.
  std::function<runtimes::SandboxWrap(const runtimes::PreparedCommand&, const SandboxPlan*)> probeWrap;
  std::function<runtimes::HealthTest(const std::string& kind)> healthTest;  // default: the built-in table
  std::chrono::milliseconds limit{30000};
};

// The inside report, or the reason there is none.
base::Result<AuthProbeReport> RunAuthProbeInsideBoundary(const platform::CancelToken& ctx, const std::string& kind,
                                                         const SandboxPlan& plan,
                                                         const std::vector<std::string>& childEnv,
                                                         const std::vector<RuntimeAuthPath>& specs,
                                                         const PreflightHost& host);

// (place, line): place "env" or "boundary" when the health command reports a
// login failure only with the child environment or only inside the boundary.
std::pair<std::string, std::string> RuntimeAuthHealthAttribution(const platform::CancelToken& ctx,
                                                                 const std::string& kind, const std::string& bin,
                                                                 const SandboxPlan* plan,
                                                                 const std::vector<std::string>& childEnv,
                                                                 const PreflightHost& host);

// Results of earlier preflights, by key, for ten minutes.
class AuthPreflightCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit AuthPreflightCache(Clock now = nullptr);
  // The stored error when the entry is younger than ten minutes.
  bool Lookup(const std::string& key, base::Error* err);
  void Store(const std::string& key, base::Error err);

 private:
  struct Entry {
    base::Error err;
    std::chrono::steady_clock::time_point at;
  };
  Clock now_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};
AuthPreflightCache& ProcessAuthPreflightCache();

// (note, error) before a Runtime starts inside the boundary; the error is
// kind "auth_boundary_blocked" and stops the start.
std::pair<std::string, base::Error> RuntimeAuthPreflight(const platform::CancelToken& ctx, std::string_view kind,
                                                         const SandboxPlan* plan,
                                                         const std::vector<std::string>& childEnv,
                                                         const std::string& bin, const PreflightHost& host,
                                                         AuthPreflightCache& cache);

}  // namespace enforce
