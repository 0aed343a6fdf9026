#include "wire_envcmd.h"

#include <memory>

#include "envcmd/auto_prep.h"
#include "envcmd/employee_cmd.h"
#include "envcmd/env_cmd.h"
#include "executor/hooks.h"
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

void WireEnvcmd(front::Handlers& h) {
  WireToolchainFetchers();
  // One preparation state for the executor loop of this process.
  executor::UpdateHooks([](executor::Hooks& hooks) {
    auto prep = std::make_shared<envcmd::AutoPrep>(envcmd::DefaultAutoPrepServices());
    hooks.auto_prep_tick = [prep](const platform::CancelToken& ctx, gateway::Client& c, const front::Config& cfg) {
      prep->Tick(ctx, c, cfg, c.out());
    };
  });
  h.words["env"] = [](const front::Words& w, front::Io& io) {
    return envcmd::RunEnv(w, io, envcmd::DefaultEnvServices());
  };
  // The employee words about environment and standing; any other employee
  // word goes to whatever handled it before.
  front::ConfigHandler before = h.config.count("employee") ? h.config["employee"] : front::ConfigHandler();
  h.config["employee"] = [before](const front::Context& ctx, front::Config& cfg, const front::Words& w,
                                  front::Io& io) -> base::Error {
    if (auto err = envcmd::RunEmployeeEnvWord(ctx.token(), cfg, w, io)) return *err;
    if (before) return before(ctx, cfg, w, io);
    return base::Error::New("employee" + (w.empty() ? std::string() : " " + w[0]) +
                                "：这个命令在本构建里还没有实现（它所在的模块还没接上）",
                            "not_built");
  };
  h.words["toolchain"] = [](const front::Words& w, front::Io& io) {
    return envcmd::RunToolchain(w, io, envcmd::DefaultToolchainServices(io));
  };
}
