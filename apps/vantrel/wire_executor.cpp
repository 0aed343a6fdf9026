// The executor's wiring: the `run` command (the resident loop, run while the
// run lock is held) with the services main built.
#include "executor/loop_services.h"
#include "executor/memory.h"
#include "executor/run_loop.h"
#include "command_handlers.h"
#include "front/commands.h"
#include "gateway/conn_manager.h"
#include "workspaces/binding.h"

front::ConfigHandler ExecutorLoopCommand(const executor::LoopServices& services) {
  return [&services](const front::Context& ctx, front::Config& cfg, const front::Words& words, front::Io& io) {
    executor::RunOptions opts;
    opts.api_pinned = gateway::ApiWasPinned(words);
    opts.sync_archived_api = [](const std::string& ws, const std::string& api) { workspaces::SyncArchivedAPI(ws, api); };
    return executor::RunLoop(ctx.token(), cfg, io.out, services, opts);
  };
}
