#include "wire_envcmd.h"
#include "services.h"

#include <memory>

#include "envcmd/auto_prep.h"
#include "envcmd/env_cmd.h"
#include "envcmd/toolchain_cmd.h"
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

// The developer-tool probe and the hired employees' environment
// preparation. The installs the gateway asks for in a pre-check are not
// built: each says so and counts as failed.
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
  executor::BootstrapOutcome Bootstrap(const platform::CancelToken&, const std::string&,
                                       const gateway::DevicePerms*) override {
    executor::BootstrapOutcome b;
    b.error = base::Error::New("本构建没有接上开发环境安装模块");
    return b;
  }
  executor::InstallSplit SplitDeniedInstalls(const std::vector<std::string>&, const std::string&) override {
    return {};
  }
  std::string MachineLevelInstallNote(const std::vector<std::string>&) override { return {}; }
  std::vector<vocab::CapabilityNeed> InstallNeeds(const std::vector<std::string>&,
                                                  const gateway::DevicePerms&) override {
    return {};
  }
  void AutoPrepTick(const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg) override {
    prep_.Tick(ctx, c, cfg, c.out());
  }

 private:
  // One preparation state for the executor loop of this process.
  envcmd::AutoPrep prep_{envcmd::DefaultAutoPrepServices(ProgramInstallEnv())};
};

}  // namespace

std::unique_ptr<executor::EnvironmentPrep> NewEnvironmentPrep() { return std::make_unique<Environment>(); }

void WireEnvcmd(front::Handlers& h, const front::TakenEnv& taken, const front::ConfigRules& rules) {
  const provision::InstallEnv install = ProgramInstallEnv();
  h.words["env"] = [taken, rules, install](const front::Words& w, front::Io& io) {
    return envcmd::RunEnv(w, io, envcmd::DefaultEnvServices(taken, rules, install));
  };
  h.words["toolchain"] = [taken, install](const front::Words& w, front::Io& io) {
    return envcmd::RunToolchain(w, io, envcmd::DefaultToolchainServices(io, taken, install.archives, install.sums));
  };
}
