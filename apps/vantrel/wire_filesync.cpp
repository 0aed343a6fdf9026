#include "command_handlers.h"

#include "filesync/commands.h"
#include "gateway/client.h"

front::ConfigHandler PushCommand() {
  return [](const front::Context& ctx, front::Config& cfg, const front::Words&, front::Io& io) {
    gateway::ClientOptions opts;
    opts.out = &io.out;
    gateway::Client client(cfg, opts);
    return filesync::PushFiles(ctx.token(), client, cfg, io);
  };
}

front::ConfigHandler PullCommand() {
  return [](const front::Context& ctx, front::Config& cfg, const front::Words&, front::Io& io) {
    gateway::ClientOptions opts;
    opts.out = &io.out;
    gateway::Client client(cfg, opts);
    return filesync::PullFiles(ctx.token(), client, cfg, io);
  };
}
