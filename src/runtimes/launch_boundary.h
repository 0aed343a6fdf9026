// What a Runtime start needs of the permission layer's per-run objects: the
// run's exec gate and its OS boundary plan. The permission layer implements
// both; the launcher knows them only through these interfaces.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/cancel.h"
#include "platform/process.h"
#include "runtimes/adapter.h"

namespace runtimes {

// Starts a process inside the OS boundary. On success the process runs
// confined, is in its own tree already, and has the pipes the spec asked for;
// on failure no process is left running.
class SandboxStarter {
 public:
  virtual ~SandboxStarter() = default;
  virtual base::Result<std::unique_ptr<platform::Process>> Start(const platform::CancelToken& ctx,
                                                                 const platform::ProcessSpec& spec) = 0;
};

struct SandboxWrap {
  PreparedCommand cmd;                       // the command to start
  std::string description;                   // the boundary's description
  std::shared_ptr<SandboxStarter> starter;   // null: a plain start
};

// What the OS boundary must let the shims of an active gate reach.
struct GateBoundaryPaths {
  std::vector<std::string> execAllow;  // folders and programs the shims run
  std::string context, journal, request, verdictDir;
  std::string ownTemp;  // the run's own temporary folder; empty: none
};

// The exec gate of one run: the folder of shims put first on the Runtime's
// PATH.
class LaunchGate {
 public:
  virtual ~LaunchGate() = default;
  // Whether its shim folder was made; an inactive gate changes nothing.
  virtual bool Active() const = 0;
  // The environment with the shim folder in front of PATH and the gate's
  // own variables set.
  virtual std::vector<std::string> EnvWith(const std::vector<std::string>& env) const = 0;
  virtual GateBoundaryPaths BoundaryPaths() const = 0;
};

// The OS boundary plan of one run.
class LaunchPlan {
 public:
  virtual ~LaunchPlan() = default;
  // The Runtime kind the plan was made for.
  virtual std::string RuntimeKind() const = 0;
  // The plan of one start: the active gate's paths and the rules file named
  // by "--settings" (may be blank) laid in. May be this plan itself when
  // neither adds anything.
  virtual std::shared_ptr<const LaunchPlan> ForStart(const LaunchGate* activeGate,
                                                     const std::string& rulesFile) const = 0;
  // The command wrapped for a start inside the boundary.
  virtual SandboxWrap Wrap(const platform::CancelToken& ctx, const PreparedCommand& cmd) const = 0;
  // The console line about the boundary, given the wrap's description.
  virtual std::string BoundaryLine(const std::string& description) const = 0;
  // (note, error) of the login check inside the boundary; an error stops
  // the start.
  virtual std::pair<std::string, base::Error> AuthPreflight(const platform::CancelToken& ctx, const std::string& kind,
                                                            const std::vector<std::string>& env,
                                                            const std::string& program) const = 0;
};

}  // namespace runtimes
