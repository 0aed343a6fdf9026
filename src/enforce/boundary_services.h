// The OS boundary as the rest of the program uses it: the plan of one
// Runtime run in the form the launcher carries, the plan completed with the
// run's exec gate, the wrap of one start on this host (Landlock on Linux;
// elsewhere a clear "not available", or a start that fails when the
// boundary was switched on explicitly), and the launcher services that tie
// them together.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "enforce/auth_probe.h"
#include "enforce/exec_gate.h"
#include "enforce/os_boundary.h"
#include "enforce/sandbox_plan.h"
#include "platform/cancel.h"
#include "platform/os.h"
#include "runtimes/launch.h"

namespace enforce {

// The plan as RunSpec::Sandbox carries it: its completion for one start,
// the wrap, the boundary line and the login check inside it, all of this
// host's boundary. Null for none.
// `preflight` is the host of the login check; one without a wrap gets this
// host's wrap and probe wrap.
std::shared_ptr<const runtimes::LaunchPlan> LaunchPlanFor(std::shared_ptr<const SandboxPlan> plan,
                                                          PreflightHost preflight = {});
// The launcher's services for a start without a plan (LaunchServices): the
// wrap (the switch and the availability may still say something), and the
// boundary line.
runtimes::SandboxWrap WrapWithoutPlan(const runtimes::PreparedCommand& cmd);
std::string BoundaryLineWithoutPlan(const std::string& description, const std::string& noBoundaryWhy);

// The boundary plan of one Runtime run, for RunSpec::Sandbox and
// RunSpec::NoBoundaryWhy: a plan when the host can confine the Runtime
// (and the switch is on), else none and the reason printed on the run's
// boundary line. `toolJournal` is the run's tool journal (may be blank).
// Whenever this gives a plan the run must carry it: with a plan available,
// the rest of the program reports the boundary as in force.
struct RunBoundaryPlan {
  std::shared_ptr<const SandboxPlan> plan;  // null: the run starts unconfined
  std::string noBoundaryWhy;
};
RunBoundaryPlan BoundaryPlanForRun(const PlanRequest& req, const PlanEnv& env, const std::vector<std::string>& childEnv,
                                   const EnvLookup& lookup, const std::string& toolJournal = {});

// Whether a run in `workspace` started now on `os` gets a boundary that
// gives it a temporary folder of its own (Linux Landlock, switched on and
// available): its exec gate then makes that folder before it writes its
// context, and every start of the run uses it.
bool RunGetsOwnTemp(platform::Os os, const std::string& workspace, const EnvLookup& lookup);

// A copy of the plan completed for one start: with an active gate, its
// programs runnable, "/bin/sh" and "/bin/bash" as the shims' interpreters,
// its context, journal, request file and verdict folder, and the run's own
// temporary folder when the gate made one; the rules file
// that follows "--settings" when it is not blank. The plan given is never
// changed.
SandboxPlan PlanWithGate(const SandboxPlan& plan, const runtimes::LaunchGate* activeGate, const std::string& rulesFile);

// The boundary of `os` for one start. With the switch off: no starter and
// "无 —— " with the reason. Without a plan: the command unchanged. On Linux
// the Landlock wrap, on Windows the AppContainer wrap; on a system whose
// boundary is not available: no starter and "无 —— " with why, unless the
// switch was set on explicitly, in which case the starter fails every
// start with that reason.
runtimes::SandboxWrap WrapForHost(platform::Os os, const runtimes::PreparedCommand& cmd, const SandboxPlan* plan,
                                  const EnvLookup& lookup,
                                  const BoundaryAvailabilityProbe& available = HostBoundaryAvailability);

// The read-only form of the boundary of `os` for a probe of a Runtime's
// program (linux_boundary.h): of `runPlan` when given, else of this host's
// plan of a run granted read alone, for the kind the program is registered
// as. Where the host has no such form (Windows for now), or no boundary at
// all, the probe starts as it is.
runtimes::SandboxWrap WrapProbeForHost(platform::Os os, const runtimes::PreparedCommand& cmd, const EnvLookup& lookup,
                                       const SandboxPlan* runPlan = nullptr);

// The probes' wrap of this host (runtimes/probe_wrap.h): WrapProbeForHost
// with this process's switch. The program builds it once and passes it to
// whatever probes a Runtime's program.
runtimes::ProbeWrap HostProbeWrap();

}  // namespace enforce
