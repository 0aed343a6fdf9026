#include "wire_filesync.h"

#include "filesync/commands.h"
#include "gateway/client.h"

void WireFileSync(front::Handlers& h) {
  h.config["push"] = [](const front::Context& ctx, front::Config& cfg, const front::Words&, front::Io& io) {
    gateway::ClientOptions opts;
    opts.out = &io.out;
    gateway::Client client(cfg, opts);
    return filesync::PushFiles(ctx.token(), client, cfg, io);
  };
  h.config["pull"] = [](const front::Context& ctx, front::Config& cfg, const front::Words&, front::Io& io) {
    gateway::ClientOptions opts;
    opts.out = &io.out;
    gateway::Client client(cfg, opts);
    return filesync::PullFiles(ctx.token(), client, cfg, io);
  };
}
