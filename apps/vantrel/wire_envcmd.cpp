#include "wire_envcmd.h"
#include "services.h"

#include <memory>

#include "envcmd/auto_prep.h"
#include "envcmd/env_cmd.h"
#include "envcmd/toolchain_cmd.h"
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

void WireEnvcmdServices(executor::Hooks& h) {
  // One preparation state for the executor loop of this process.
  auto prep = std::make_shared<envcmd::AutoPrep>(envcmd::DefaultAutoPrepServices(ProgramInstallEnv()));
  h.auto_prep_tick = [prep](const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg) {
    prep->Tick(ctx, c, cfg, c.out());
  };
}

void WireEnvcmd(front::Handlers& h, const front::TakenEnv& taken, const front::ConfigRules& rules) {
  const provision::InstallEnv install = ProgramInstallEnv();
  h.words["env"] = [taken, rules, install](const front::Words& w, front::Io& io) {
    return envcmd::RunEnv(w, io, envcmd::DefaultEnvServices(taken, rules, install));
  };
  h.words["toolchain"] = [taken, install](const front::Words& w, front::Io& io) {
    return envcmd::RunToolchain(w, io, envcmd::DefaultToolchainServices(io, taken, install.archives, install.sums));
  };
}
