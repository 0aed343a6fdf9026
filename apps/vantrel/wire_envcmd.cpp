#include "wire_envcmd.h"
#include "services.h"

#include <memory>

#include "envcmd/auto_prep.h"
#include "envcmd/env_cmd.h"
#include "envcmd/toolchain_cmd.h"
#include "provision/toolchain_install.h"
#include "provision/vendor_pin.h"

namespace {

// The download clients are made on first use: most commands never download.
void WireToolchainFetchers() {
  provision::SetArtifactFetcher(
      [](const platform::CancelToken& ctx, const std::string& url, provision::FetchSink& sink) {
        static const provision::ArtifactFetcher f = provision::MakeHttpArtifactFetcher();
        return f(ctx, url, sink);
      });
  provision::SetSumListFetcher(
      [](const platform::CancelToken& ctx, const std::string& url, provision::FetchSink& sink) {
        static const provision::ArtifactFetcher f = [] {
          provision::FetchPolicy p;
          p.sameHostOnly = true;
          return provision::MakeHttpArtifactFetcher(p);
        }();
        return f(ctx, url, sink);
      });
}

}  // namespace

void WireEnvcmdServices(executor::Hooks& h) {
  // One preparation state for the executor loop of this process.
  auto prep = std::make_shared<envcmd::AutoPrep>(envcmd::DefaultAutoPrepServices());
  h.auto_prep_tick = [prep](const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg) {
    prep->Tick(ctx, c, cfg, c.out());
  };
}

void WireEnvcmd(front::Handlers& h, const front::TakenEnv& taken) {
  WireToolchainFetchers();
  h.words["env"] = [taken](const front::Words& w, front::Io& io) {
    return envcmd::RunEnv(w, io, envcmd::DefaultEnvServices(taken));
  };
  h.words["toolchain"] = [taken](const front::Words& w, front::Io& io) {
    return envcmd::RunToolchain(w, io, envcmd::DefaultToolchainServices(io, taken));
  };
}
