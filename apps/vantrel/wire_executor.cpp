// The executor's wiring: the `run` command (the resident loop, run while the
// run lock is held) with the services main built.
#include "base/build_info.h"
#include "executor/loop_services.h"
#include "executor/memory.h"
#include "executor/run_loop.h"
#include "front/dispatch.h"
#include "gateway/conn_manager.h"

void WireExecutor(front::Handlers& h, const executor::LoopServices& services) {
  const base::BuildStamps& st = base::Stamps();
  executor::SetBuildIdentity(st.version + "/" + st.commit);
  h.config["run"] = [&services](const front::Context& ctx, front::Config& cfg, const front::Words& words,
                                front::Io& io) {
    executor::RunOptions opts;
    opts.api_pinned = gateway::ApiWasPinned(words);
    return executor::RunLoop(ctx.token(), cfg, io.out, services, opts);
  };
}
