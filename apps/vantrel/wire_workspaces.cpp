#include "wire_workspaces.h"

#include "workspaces/account.h"
#include "workspaces/lifecycle.h"
#include "workspaces/pair.h"
#include "workspaces/qr_cmd.h"
#include "workspaces/registry_cmds.h"
#include "workspaces/share_link.h"

void WireWorkspaces(front::Handlers& h) {
  h.init = [](const std::string& link, const std::string& cwd, bool quiet, front::Io& io) {
    return workspaces::InitFromShareLinkQuiet(link, cwd, quiet, io);
  };
  h.parse_pair_args = workspaces::ParsePairArgs;
  h.run_pair = [](const front::Context& ctx, const front::PairArgs& args, front::Io& io) {
    return workspaces::RunPair(ctx.token(), args, io, workspaces::DefaultPairEnv());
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
}
