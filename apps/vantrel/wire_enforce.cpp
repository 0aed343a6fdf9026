// Permission enforcement in the program: the shim test of the start-up, the
// internal exec-guard word, grant and perms, and the OS boundary check the
// Runtime layer asks.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "wire_enforce.h"

#include "enforce/grants.h"
#include "enforce/launch_gate.h"
#include "enforce/denial_handling.h"
#include "enforce/exec_gate.h"
#include "enforce/os_boundary.h"
#include "enforce/parity.h"
#include "enforce/shim.h"
#include "executor/hooks.h"
#include "front/dispatch.h"
#include "runtimes/own_auth.h"
#include "selection/os_boundary_probe.h"
#include "vocab/config_roots.h"

void WireEnforce(front::Handlers& h) {
  // Every tier must have its description; a build where one is missing
  // would refuse a tier its own error message lists.
  if (auto err = enforce::CheckPermDescriptions()) {
    std::fprintf(stderr, "错误: %s\n", err.message().c_str());
    std::exit(1);
  }
  h.shim_dispatch_name = [](const std::string& exe, bool gate_set) { return enforce::ShimDispatchName(exe, gate_set); };
  h.shim_forwards_to_self = [](const std::string& exe, const std::string& shim) {
    return enforce::ShimForwardsToSelf(exe, shim);
  };
  h.foreign_name_refusal = [](const std::string& exe, const std::string& argv0) {
    return enforce::ForeignNameRefusal(exe, argv0);
  };
  h.words["exec-guard"] = [](const front::Words& words, front::Io& io) -> base::Error {
    enforce::ShimResult r = enforce::RunExecGuard(words, io.err);
    if (r.error) return r.error;
    io.out.flush();
    io.err.flush();
    std::exit(r.code);
  };
  h.config["grant"] = [](const front::Context& ctx, front::Config& cfg, const front::Words&, front::Io& io) {
    return enforce::GrantPerms(ctx.token(), cfg, cfg.args, io);
  };
  h.config["perms"] = [](const front::Context& ctx, front::Config& cfg, const front::Words& words, front::Io& io) {
    return enforce::ShowPermsCmd(ctx.token(), cfg, words, io);
  };
  enforce::InstallLaunchGateServices();
  // The boundary answer and the gate's program for the selection rules and
  // the parity table.
  selection::SetOsBoundaryProbe([](const std::vector<std::string>* child_env, const vocab::GetenvFn& getenv) {
    auto [active, why] = enforce::OsBoundaryActive(child_env ? *child_env : std::vector<std::string>{},
                                                   getenv ? getenv : vocab::GetenvFn(vocab::ProcessGetenv));
    return selection::OsBoundaryState{active, why};
  });
  enforce::ParityHooks parity = enforce::GetParityHooks();
  parity.execGateInstallable = [] {
    enforce::SelfBin self = enforce::ExecGuardSelfBin();
    return enforce::ProbeAnswer{!self.path.empty(), self.path.empty() ? self.refusal : self.path};
  };
  parity.landlockNet = [] {
    auto [ok, why] = enforce::LandlockNetAvailable();
    return enforce::ProbeAnswer{ok, why};
  };
  enforce::SetParityHooks(std::move(parity));
  runtimes::SetBoundaryOnCheck([] {
    return enforce::OsBoundaryActive({}, [](const std::string& n) {
             const char* v = std::getenv(n.c_str());
             return std::string(v ? v : "");
           }).first;
  });
  // After a run with refusals the turn asks the permission layer what
  // becomes of the task.
  executor::UpdateHooks([](executor::Hooks& hooks) { hooks.handle_denials = enforce::HandlePermissionDenials; });
}
