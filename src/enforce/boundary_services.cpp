/*
 * Decides whether a run is confined and wraps its commands to match. BoundaryPlanForRun yields
 * either a plan or the reason there is none, and LaunchPlanFor packs a plan for the launcher. For
 * each start the packed plan may be extended by ForStart, then Wrap passes the command through
 * WrapForHost to Landlock, AppContainer or, on other systems, a plain or refused start. Runs with
 * no plan go through the WithoutPlan functions instead. Plans are shared as const, so each
 * addition is made on a copy.
 */
#include "enforce/boundary_services.h"

#include <algorithm>

#include "enforce/auth_probe.h"
#include "enforce/linux_boundary.h"
#include "enforce/windows_boundary.h"
#include "platform/app_container.h"
#include "platform/fs_boundary.h"
#include "runtimes/probe_wrap.h"
#include "runtimes/registry.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace enforce {
namespace {

// There is no default case, so compilers can warn when a system is added to the enum; until then
// it would take the Linux name.
std::string FormName(platform::Os os) {
  switch (os) {
    case platform::Os::kWindows:
      return "Windows AppContainer";
    case platform::Os::kDarwin:
      return "macOS 沙箱";
    case platform::Os::kLinux:
      break;
  }
  return "Linux Landlock";
}

// Both functions hold os and lookup by value, because they are called after this function has
// returned.
BoundarySwitch SwitchFor(platform::Os os, const EnvLookup& lookup) {
  BoundarySwitch s;
  s.enabled = [os, lookup](const std::vector<std::string>& childEnv) {
    return OsBoundaryEnabledFor(os, childEnv, lookup);
  };
  s.explicitlyOn = [os, lookup](const std::vector<std::string>& childEnv) {
    return OsBoundaryExplicitlyOnFor(os, childEnv, lookup);
  };
  return s;
}

EnvLookup ProcessLookup() { return [](const std::string& n) { return vocab::ProcessGetenv(n); }; }

}  // namespace

// The first check that fails sets noBoundaryWhy and leaves plan null. The switch is asked first,
// so a run that turned the boundary off reports that rather than a lack of support on the machine.
RunBoundaryPlan BoundaryPlanForRun(const PlanRequest& req, const PlanEnv& env, const std::vector<std::string>& childEnv,
                                   const EnvLookup& lookup, const std::string& toolJournal) {
  RunBoundaryPlan out;
  auto [on, why] = OsBoundaryEnabledFor(env.os, childEnv, lookup);
  if (!on) {
    out.noBoundaryWhy = why;
    return out;
  }
  if (!env.boundaryAvailable) {
    out.noBoundaryWhy = env.unavailableWhy;
    return out;
  }
  if (vocab::text::TrimSpace(req.workspace).empty()) {
    out.noBoundaryWhy = "这一趟没有工作目录，边界无从划起";
    return out;
  }
  std::optional<SandboxPlan> p = SandboxPlanForScope(req, env);
  if (!p) {
    out.noBoundaryWhy = "这一趟算不出边界计划";
    return out;
  }
  // Has to be set before the plan moves into its const holder, after which nothing can change it.
  p->ToolJournal = toolJournal;
  out.plan = std::make_shared<const SandboxPlan>(std::move(*p));
  return out;
}

// No child environment is passed, so the switch is judged by lookup alone. A blank workspace is
// refused here because BoundaryPlanForRun gives such a run no plan either. The host is probed
// last, when the cheaper answers have not settled it.
bool RunGetsOwnTemp(platform::Os os, const std::string& workspace, const EnvLookup& lookup) {
  if (os != platform::Os::kLinux || vocab::text::TrimSpace(workspace).empty()) return false;
  if (!OsBoundaryEnabledFor(os, {}, lookup).first) return false;
  return HostBoundaryAvailability().available;
}

// Extends a copy and leaves `plan` as it was. ExecAllow and ExecAllowLiteral grow, while the
// gate's files and RunTemp are replaced, even by empty values. A null or inactive gate changes
// nothing, and a blank rulesFile keeps the file the plan already has.
SandboxPlan PlanWithGate(const SandboxPlan& plan, const runtimes::LaunchGate* activeGate, const std::string& rulesFile) {
  SandboxPlan p = plan;
  if (activeGate && activeGate->Active()) {
    const runtimes::GateBoundaryPaths paths = activeGate->BoundaryPaths();
    for (const auto& path : paths.execAllow) p.ExecAllow.push_back(path);
    p.ExecAllowLiteral.push_back("/bin/sh");
    p.ExecAllowLiteral.push_back("/bin/bash");
    p.ExecGateContext = paths.context;
    p.ExecGateJournal = paths.journal;
    p.ExecGateRequest = paths.request;
    p.ExecGateVerdict = paths.verdictDir;
    p.RunTemp = paths.ownTemp;
  }
  if (!vocab::text::TrimSpace(rulesFile).empty()) p.PermRulesFile = rulesFile;
  return p;
}

runtimes::SandboxWrap WrapForHost(platform::Os os, const runtimes::PreparedCommand& cmd, const SandboxPlan* plan,
                                  const EnvLookup& lookup, const BoundaryAvailabilityProbe& available) {
  // `available` is not asked on this path; the Windows path hands it on as the wrapper's probe.
  if (os == platform::Os::kLinux) {
    LinuxWrapHost host;
    host.boundarySwitch = SwitchFor(os, lookup);
    return WrapWithLandlock(cmd, plan, host);
  }
  if (os == platform::Os::kWindows) {
    WindowsWrapHost host;
    host.boundarySwitch = SwitchFor(os, lookup);
    host.calls.probe = [available] {
      const BoundaryAvailability a = available();
      return platform::AppContainerSupport{a.available, a.why};
    };
    return WrapWithAppContainer(cmd, plan, host);
  }
  // Starts as the unchanged command with no starter, so each early return below lets it run as it
  // is.
  runtimes::SandboxWrap w{cmd, {}, nullptr};
  // A command without an environment of its own counts as an empty list, which leaves the switch
  // to lookup.
  const std::vector<std::string> env = cmd.env ? *cmd.env : std::vector<std::string>{};
  auto [on, why] = OsBoundaryEnabledFor(os, env, lookup);
  if (!on) {
    w.description = "无 —— " + why;
    return w;
  }
  if (!plan || cmd.program.empty()) return w;
  // Linux and Windows have a boundary of their own; elsewhere the
  // availability answer says so, and a boundary that was asked for fails
  // the start rather than letting the Runtime run unconfined.
  const BoundaryAvailability a = available();
  // Two different causes: the host has a boundary but no launcher for it exists here, or the host
  // has none and says why.
  const std::string reason =
      a.available ? FormName(os) + " 的启动器在这个版本里还没有做" : a.why;
  // A boundary that is on only by default gives way: the command runs unconfined and the
  // description says so. One that was explicitly asked for goes on to the failing starter.
  if (!OsBoundaryExplicitlyOnFor(os, env, lookup)) {
    w.description = "无 —— " + reason;
    return w;
  }
  w.description = FormName(os) + " **没套上**：" + reason + "（MARROWBAY_OS_BOUNDARY=on，这一趟会直接失败，不退化）";
  w.starter = std::make_shared<FailedBoundaryStarter>(base::Error::New(reason, kBoundaryRefused));
  return w;
}

// Outside Linux a probe runs unwrapped. On Linux it uses the run's plan when given; otherwise a
// plan with only the read tier is computed for it.
runtimes::SandboxWrap WrapProbeForHost(platform::Os os, const runtimes::PreparedCommand& cmd, const EnvLookup& lookup,
                                       const SandboxPlan* runPlan) {
  if (os != platform::Os::kLinux) return {cmd, {}, nullptr};
  std::optional<SandboxPlan> readPlan;
  if (!runPlan) {
    PlanRequest req;
    req.workspace = "/";  // replaced by the probe's own folder
    req.granted = {{std::string(vocab::tier::kRead), true}};
    // A program the registry does not know leaves the kind at its default.
    if (auto row = runtimes::LookupDescriptorByBin(cmd.program, os)) req.kind = row->Kind;
    readPlan = SandboxPlanForScope(req, HostPlanEnv());
  }
  LinuxWrapHost host;
  host.boundarySwitch = SwitchFor(os, lookup);
  // When no plan could be computed either, the wrapper gets null. readPlan is declared outside the
  // block above so that this pointer is still valid during the call.
  return WrapProbeWithLandlock(cmd, runPlan ? runPlan : readPlan ? &*readPlan : nullptr, host);
}

// Every host but Windows is asked through the file-system probe. The text is copied whatever the
// answer, so test the flag and not whether the reason is empty.
BoundaryAvailability HostBoundaryAvailability() {
  if (platform::HostOs() == platform::Os::kWindows) {
    const platform::AppContainerSupport ac = platform::ProbeAppContainer();
    return {ac.available, ac.text};
  }
  const platform::FsBoundarySupport& s = platform::ProbeFsBoundary();
  return {s.available, s.text};
}

namespace {

// A plan of this host's boundary as the launcher carries it.
class HostLaunchPlan final : public runtimes::LaunchPlan, public std::enable_shared_from_this<HostLaunchPlan> {
 public:
  // A preflight host with its own wrap is kept whole. Without one both hooks are set, replacing
  // even a probeWrap that was passed in, so supply the pair or neither.
  HostLaunchPlan(std::shared_ptr<const SandboxPlan> plan, PreflightHost preflight)
      : plan_(std::move(plan)), preflight_(std::move(preflight)) {
    if (preflight_.wrap) return;
    preflight_.wrap = [](const runtimes::PreparedCommand& cmd, const SandboxPlan* p) {
      return WrapForHost(platform::HostOs(), cmd, p, ProcessLookup());
    };
    preflight_.probeWrap = [](const runtimes::PreparedCommand& cmd, const SandboxPlan* p) {
      return WrapProbeForHost(platform::HostOs(), cmd, ProcessLookup(), p);
    };
  }

  std::string RuntimeKind() const override { return plan_->RuntimeKind; }

  // Returns this same object when the start adds nothing, which is also the case for a rules file
  // the plan already names. Otherwise it builds a new one, so the gate paths of one start do not
  // pile up in the plan shared with the next.
  std::shared_ptr<const runtimes::LaunchPlan> ForStart(const runtimes::LaunchGate* activeGate,
                                                       const std::string& rulesFile) const override {
    const bool gateAdds = activeGate && activeGate->Active();
    const bool rulesAdd = !vocab::text::TrimSpace(rulesFile).empty() && rulesFile != plan_->PermRulesFile;
    if (!gateAdds && !rulesAdd) return shared_from_this();
    return std::make_shared<const HostLaunchPlan>(
        std::make_shared<const SandboxPlan>(PlanWithGate(*plan_, activeGate, rulesAdd ? rulesFile : "")), preflight_);
  }

  runtimes::SandboxWrap Wrap(const platform::CancelToken&, const runtimes::PreparedCommand& cmd) const override {
    return WrapForHost(platform::HostOs(), cmd, plan_.get(), ProcessLookup());
  }

  std::string BoundaryLine(const std::string& description) const override {
    return OuterBoundaryLine(plan_.get(), description, "", HostBoundaryAvailability());
  }

  // Hands over the plan and the hooks kept by the constructor, so the login check can run inside
  // the same boundary as the run.
  std::pair<std::string, base::Error> AuthPreflight(const platform::CancelToken& ctx, const std::string& kind,
                                                    const std::vector<std::string>& env,
                                                    const std::string& program) const override {
    return RuntimeAuthPreflight(ctx, kind, plan_.get(), env, program, preflight_, ProcessAuthPreflightCache());
  }

 private:
  std::shared_ptr<const SandboxPlan> plan_;
  PreflightHost preflight_;
};

}  // namespace

// A null plan gives a null result, so the caller has to test it. The object must be held by a
// shared_ptr, as it is here, because ForStart calls shared_from_this.
std::shared_ptr<const runtimes::LaunchPlan> LaunchPlanFor(std::shared_ptr<const SandboxPlan> plan,
                                                          PreflightHost preflight) {
  if (!plan) return nullptr;
  return std::make_shared<const HostLaunchPlan>(std::move(plan), std::move(preflight));
}

runtimes::SandboxWrap WrapWithoutPlan(const runtimes::PreparedCommand& cmd) {
  return WrapForHost(platform::HostOs(), cmd, nullptr, ProcessLookup());
}

std::string BoundaryLineWithoutPlan(const std::string& description, const std::string& noBoundaryWhy) {
  return OuterBoundaryLine(nullptr, description, noBoundaryWhy, HostBoundaryAvailability());
}

// Passes no run plan, so on Linux each probe computes its own read-only plan when it is wrapped.
runtimes::ProbeWrap HostProbeWrap() {
  return runtimes::ProbeWrap([](const runtimes::PreparedCommand& cmd) {
    return WrapProbeForHost(platform::HostOs(), cmd, ProcessLookup());
  });
}

}  // namespace enforce
