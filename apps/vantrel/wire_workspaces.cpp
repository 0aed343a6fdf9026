// The workspace commands (pair, init, qr, workspaces, use and the workspace
// verbs), the grant step of pair through the permission layer, and the
// executor's project-folder check and LAN announcement.
#include "wire_workspaces.h"
#include "services.h"

#include <sstream>

#include "enforce/grants.h"

#include "workspaces/account.h"
#include "workspaces/heartbeat.h"
#include "workspaces/lifecycle.h"
#include "workspaces/pair.h"
#include "workspaces/qr_cmd.h"
#include "workspaces/registry_cmds.h"
#include "workspaces/relocate.h"
#include "workspaces/share_link.h"

namespace {

// The tiers chosen at pairing, granted through the permission layer.
base::Error GrantPerms(const platform::CancelToken& ctx, const front::Config& cfg, const std::vector<std::string>& tiers,
                       front::Io& io) {
  front::Config copy = cfg;
  return enforce::GrantPerms(ctx, copy, tiers, io);
}

}  // namespace

void WireWorkspaces(front::Handlers& h, const front::ConfigRules& rules) {
  h.init = [](const std::string& link, const std::string& cwd, bool quiet, front::Io& io) {
    return workspaces::InitFromShareLinkQuiet(link, cwd, quiet, io);
  };
  h.run_pair = [rules](const front::Context& ctx, const front::PairArgs& args, front::Io& io) {
    workspaces::PairEnv env = workspaces::DefaultPairEnv();
    env.grant_perms = GrantPerms;
    env.config_rules = rules;
    return workspaces::RunPair(ctx.token(), args, io, env);
  };
  h.words["qr"] = [](const front::Words& w, front::Io& io) { return workspaces::RunQR(w, io, workspaces::DefaultQrEnv()); };
  for (const char* word : {"workspaces", "workspace list"}) h.words[word] = workspaces::RunWorkspaces;
  for (const char* word : {"use", "workspace use"}) h.words[word] = workspaces::RunUse;
  h.words["workspace detach"] = workspaces::RunWorkspaceDetach;
  for (const char* verb : {"archive", "restore", "delete"}) {
    std::string v = verb;
    h.words["workspace " + v] = [v](const front::Words& w, front::Io& io) { return workspaces::LifecycleVerb(v, w, io); };
  }
  h.words["workspace remote"] = workspaces::RunWorkspaceRemote;
  h.words["workspace recover"] = workspaces::RunWorkspaceRecover;
  h.words["workspace relocate"] = workspaces::RunRelocate;
}

namespace {

// The project folder check and the LAN announcement of the executor.
class Workspace : public executor::WorkspaceSetup {
 public:
  base::Error EnsureWorkspacePath(front::Config& cfg, bool quiet, executor::Printer& out) override {
    std::ostringstream note;
    base::Error err = workspaces::EnsureWorkspacePath(cfg, quiet, note);
    if (!note.str().empty()) out.Write(note.str());
    return err;
  }
  std::function<void()> StartAnnouncing(const platform::CancelToken& ctx, const front::Config& cfg) override {
    return workspaces::StartLocalGatewayHeartbeat(ctx, cfg);
  }
};

}  // namespace

std::unique_ptr<executor::WorkspaceSetup> NewWorkspaceSetup() { return std::make_unique<Workspace>(); }
