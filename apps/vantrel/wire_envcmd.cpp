#include "wire_envcmd.h"
#include "services.h"
#include "command_handlers.h"

#include <memory>

#include "envcmd/auto_prep.h"
#include "executor/printer.h"
#include "envcmd/env_cmd.h"
#include "envcmd/toolchain_cmd.h"
#include "provision/bootstrap.h"
#include "provision/granted_gate.h"
#include "provision/probe.h"
#include "provision/records.h"
#include "provision/toolchain_install.h"
#include "provision/vendor_pin.h"

provision::InstallEnv ProgramInstallEnv() {
  // The download clients are made on first use: most commands never
  // download.
  provision::InstallEnv env;
  env.archives = [](const platform::CancelToken& ctx, const std::string& url, provision::FetchSink& sink) {
    static const provision::ArtifactFetcher f = provision::MakeHttpArtifactFetcher();
    return f(ctx, url, sink);
  };
  env.sums = [](const platform::CancelToken& ctx, const std::string& url, provision::FetchSink& sink) {
    static const provision::ArtifactFetcher f = [] {
      provision::FetchPolicy p;
      p.sameHostOnly = true;
      return provision::MakeHttpArtifactFetcher(p);
    }();
    return f(ctx, url, sink);
  };
  return env;
}

namespace {

// The developer-tool probe, the installs a task's pre-check carries out
// for the gateway and the hired employees' environment preparation. An
// install the gateway asks for is known by the tool's name alone: the route
// and its commands come from our own registry, and every step passes the
// gate made from the task's grants (none: nothing is installed).
class Environment : public executor::EnvironmentPrep {
 public:
  std::optional<executor::EnvProbe> Probe(const platform::CancelToken&) override {
    executor::EnvProbe probe;
    for (const auto& st : provision::ProbeAll()) {
      probe.items.push_back(provision::EnvStatusToJson(st));
      probe.all_satisfied = probe.all_satisfied && st.Satisfied;
    }
    return probe;
  }
  executor::BootstrapOutcome Bootstrap(const platform::CancelToken&, const std::string& name,
                                       const gateway::DevicePerms* grants, executor::Printer& out) override {
    provision::InstallGate gate;
    if (grants) gate = provision::GrantedInstallGate(Granted(*grants));
    // What the installers print is outside text: it reaches the terminal a
    // line at a time through the executor's printer, neutralised.
    provision::InstallEnv install = install_;
    std::string partial;
    auto line = [&out](std::string_view text) { out.Line("      " + executor::Safe(text)); };
    install.output = [&partial, &line](std::string_view text) {
      partial.append(text);
      for (std::size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        line(std::string_view(partial).substr(0, nl));
        partial.erase(0, nl + 1);
      }
    };
    const provision::BootstrapResult r = provision::Bootstrap(name, gate, install);
    if (!partial.empty()) line(partial);
    executor::BootstrapOutcome b;
    b.installed = r.Success;
    b.no_unattended_path = r.SkippedSystem;
    b.error = r.Err;
    b.message = r.Why;
    return b;
  }
  executor::InstallSplit SplitDeniedInstalls(const std::vector<std::string>& failed,
                                             const std::string& task_text) override {
    provision::DeniedInstalls split = provision::SplitDeniedInstalls(failed, task_text);
    return {std::move(split.task_level), std::move(split.machine_level)};
  }
  std::string MachineLevelInstallNote(const std::vector<std::string>& names) override {
    return names.empty() ? std::string() : provision::MachineLevelInstallNote(names);
  }
  std::vector<vocab::CapabilityNeed> InstallNeeds(const std::vector<std::string>& refused,
                                                  const gateway::DevicePerms& grants) override {
    return provision::InstallNeeds(refused, Granted(grants));
  }
  void AutoPrepTick(const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg) override {
    prep_.Tick(ctx, c, cfg, c.out());
  }

 private:
  static vocab::GrantedTiers Granted(const gateway::DevicePerms& grants) {
    return vocab::GrantedTiers(grants.effective.begin(), grants.effective.end());
  }

  const provision::InstallEnv install_ = ProgramInstallEnv();
  // One preparation state for the executor loop of this process.
  envcmd::AutoPrep prep_{envcmd::DefaultAutoPrepServices(ProgramInstallEnv())};
};

}  // namespace

std::unique_ptr<executor::EnvironmentPrep> NewEnvironmentPrep() { return std::make_unique<Environment>(); }

front::WordsHandler EnvCommand(const front::TakenEnv& taken, const front::ConfigRules& rules) {
  return [taken, rules, install = ProgramInstallEnv()](const front::Words& w, front::Io& io) {
    return envcmd::RunEnv(w, io, envcmd::DefaultEnvServices(taken, rules, install));
  };
}

front::WordsHandler ToolchainCommand(const front::TakenEnv& taken) {
  return [taken, install = ProgramInstallEnv()](const front::Words& w, front::Io& io) {
    return envcmd::RunToolchain(w, io, envcmd::DefaultToolchainServices(io, taken, install.archives, install.sums));
  };
}
