// The workspace commands (pair, init, qr, workspaces, use and the workspace
// verbs), the grant step of pair through the permission layer, and the
// executor's project-folder check and LAN announcement.
#include "command_handlers.h"
#include "services.h"

#include <sstream>

#include "base/quote.h"
#include "enforce/grants.h"
#include "workspaces/pair_args.h"
#include "workspaces/verbs.h"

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
  // The configuration arrives const, so the permission layer works on its own copy; whatever it
  // changes there is dropped on return and the caller's configuration stays as it was.
  front::Config copy = cfg;
  return enforce::GrantPerms(ctx, copy, tiers, io);
}

}  // namespace

front::WordsHandler InitFromShareLinkCommand() {
  return front::InitCommand([](const std::string& link, const std::string& cwd, bool quiet, front::Io& io) {
    return workspaces::InitFromShareLinkQuiet(link, cwd, quiet, io);
  });
}

front::SignalHandler PairCommandOf(const front::ConfigRules& rules) {
  // Two callbacks split the work: the first turns words into PairArgs, the second runs the pairing
  // with them. The rules are captured by value because the handler can outlive the reference
  // passed in.
  return front::PairCommand([](const front::Words& w) { return workspaces::ParsePairArgs(w); },
                            [rules](const front::Context& ctx, const front::PairArgs& args, front::Io& io) {
                              // Each run starts from fresh defaults and replaces two fields before
                              // RunPair sees them, so nothing carries over from an earlier
                              // pairing.
                              workspaces::PairEnv env = workspaces::DefaultPairEnv();
                              env.grant_perms = GrantPerms;
                              env.config_rules = rules;
                              return workspaces::RunPair(ctx.token(), args, io, env);
                            });
}

front::WordsHandler QrCommand() {
  return [](const front::Words& w, front::Io& io) { return workspaces::RunQR(w, io, workspaces::DefaultQrEnv()); };
}

namespace {

// Binds one verb name into a handler, which owns the string. LifecycleVerb therefore receives the
// name given here rather than the alias the user typed.
front::WordsHandler Lifecycle(std::string verb) {
  return [verb = std::move(verb)](const front::Words& w, front::Io& io) { return workspaces::LifecycleVerb(verb, w, io); };
}

}  // namespace

front::Verbs WorkspaceVerbs() {
  front::Verbs v;
  // With no verb given, the table falls back to the list entry, so this text must match a name
  // below.
  v.when_none = "list";
  // Names in one row share a handler. For example, "rm" runs Lifecycle("delete") and "unarchive"
  // runs Lifecycle("restore"), so a new alias needs only another name in its row.
  v.verbs = {
      {{"list"}, workspaces::RunWorkspaces},
      {{"use"}, workspaces::RunUse},
      {{"delete", "rm"}, Lifecycle("delete")},
      {{"archive"}, Lifecycle("archive")},
      {{"restore", "unarchive"}, Lifecycle("restore")},
      {{"recover", "attach", "reattach"}, workspaces::RunWorkspaceRecover},
      {{"detach"}, workspaces::RunWorkspaceDetach},
      {{"remote"}, workspaces::RunWorkspaceRemote},
      {{"relocate"}, workspaces::RunRelocate},
  };
  // Builds the message and returns it without printing: the quoted verb, a blank line, then the
  // lifecycle usage text.
  v.unknown = [](const std::string& verb) {
    return "未知的 workspace 子命令 " + base::Quote(verb) + "\n\n" + workspaces::WorkspaceLifecycleUsage();
  };
  return v;
}

namespace {

// The project folder check and the LAN announcement of the executor.
class Workspace : public executor::WorkspaceSetup {
 public:
  base::Error EnsureWorkspacePath(front::Config& cfg, bool quiet, executor::Printer& out) override {
    // The workspace check writes to a standard stream while the executor offers a Printer, so the
    // text is gathered here first and handed over in one piece.
    std::ostringstream note;
    base::Error err = workspaces::EnsureWorkspacePath(cfg, quiet, note);
    // Written before the error is returned, so the notes reach the user even when the check fails;
    // with no notes, the printer is not touched.
    if (!note.str().empty()) out.Write(note.str());
    return err;
  }
  std::function<void()> StartAnnouncing(const platform::CancelToken& ctx, const front::Config& cfg) override {
    // The function that comes back is passed on uncalled, so holding and invoking it is up to the
    // executor.
    return workspaces::StartLocalGatewayHeartbeat(ctx, cfg);
  }
};

}  // namespace

// The caller owns the result. Workspace has no fields, so separate instances share no state
// through this class.
std::unique_ptr<executor::WorkspaceSetup> NewWorkspaceSetup() { return std::make_unique<Workspace>(); }
