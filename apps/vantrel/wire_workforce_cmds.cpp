// The workforce commands of the program's command table: each builds one
// gateway client of the configured workspace and prints through the
// program's filtered streams.
#include "envcmd/employee_cmd.h"
#include "command_handlers.h"
#include "front/commands.h"
#include "gateway/client.h"
#include "front/config.h"
#include "workcmds/approval_cmd.h"
#include "workcmds/employee_cmd.h"
#include "workcmds/fleet_cmd.h"
#include "workcmds/skill_cmd.h"
#include "workcmds/task_cmd.h"
#include "wire_resident.h"

namespace {

using Run = base::Error (*)(const workcmds::Cmd&, const front::Words&);

// Adapts a two-argument command function to the handler shape of the table. The returned lambda
// holds only the function pointer, so building the table opens no client; one is made on each run
// from the configuration passed in then.
front::ConfigHandler WithClient(Run run) {
  return [run](const front::Context& ctx, front::Config& cfg, const front::Words& words, front::Io& io) {
    gateway::ClientOptions opts;
    // The client and the command share one output, and both the client and the Cmd last only until
    // run returns, so a command must not keep either for later work.
    opts.out = &io.out;
    gateway::Client client(cfg, opts);
    return run(workcmds::Cmd{ctx.token(), client, io.out}, words);
  };
}

// Supplies the third argument that Run has no room for; the machine sources are fetched anew on
// each call.
base::Error Skill(const workcmds::Cmd& c, const front::Words& words) {
  return workcmds::RunSkill(c, words, workcmds::MachineSources());
}

base::Error Acceptance(const workcmds::Cmd& c, const front::Words& words) {
  return workcmds::RunAcceptanceShow(c, words, workcmds::MachineSources());
}

// Needs only the output stream, yet still goes through WithClient, so a client is constructed for
// it as well.
base::Error Capability(const workcmds::Cmd& c, const front::Words& words) {
  return workcmds::RunCapability(c.out, words);
}

// Extra words are ignored. ResidentServiceState is handed over uncalled, leaving RunDoctor to
// decide when to ask for it.
base::Error Doctor(const workcmds::Cmd& c, const front::Words&) {
  return workcmds::RunDoctor(c, ResidentServiceState);
}

base::Error Employee(const workcmds::Cmd& c, const front::Words& words) {
  return workcmds::RunEmployee(c, words, workcmds::MachineSources());
}

}  // namespace

front::ConfigHandler TaskCommand() { return WithClient(workcmds::RunTask); }
front::ConfigHandler ApprovalCommand() { return WithClient(workcmds::RunApproval); }
front::ConfigHandler SkillCommand() { return WithClient(Skill); }
front::ConfigHandler AcceptanceCommand() { return WithClient(Acceptance); }
front::ConfigHandler CapabilityCommand() { return WithClient(Capability); }
front::ConfigHandler RuntimeCommand() { return WithClient(workcmds::RunRuntimeCmd); }
front::ConfigHandler DeviceCommand() { return WithClient(workcmds::RunDevice); }
front::ConfigHandler DoctorCommand() { return WithClient(Doctor); }

// The employee words about environment and standing are the environment
// commands'; every other employee word is the workforce commands'.
front::ConfigHandler EmployeeCommand() {
  // The client-backed handler is built once here and captured, but its client is still constructed
  // per call.
  return [employee = WithClient(Employee)](const front::Context& ctx, front::Config& cfg, const front::Words& words,
                                           front::Io& io) {
    // A returned value means the word was handled here, even when the error inside it is empty, so
    // success also stops at this line. Only an absent value falls through to the workforce
    // commands, and no gateway client is built before that.
    if (auto err = envcmd::RunEmployeeEnvWord(ctx.token(), cfg, words, io)) return *err;
    return employee(ctx, cfg, words, io);
  };
}

front::ConfigHandler MemoryCommand() {
  // Bypasses WithClient: RunMemory receives the configuration and streams directly, and the cancel
  // token is not passed on.
  return [](const front::Context&, front::Config& cfg, const front::Words& words, front::Io& io) {
    return workcmds::RunMemory(cfg, words, io);
  };
}

front::WordsHandler LoginCommand() {
  return [](const front::Words&, front::Io& io) {
    workcmds::RunLogin(io.out);
    // RunLogin's outcome is not examined, so the handler reports success whenever it returns.
    return base::Error();
  };
}

front::WordsHandler LogoutCommand() {
  return [](const front::Words&, front::Io& io) {
    // The configuration path is looked up when the command runs, not when the table is built.
    workcmds::RunLogout(io.out, front::ConfigPath());
    return base::Error();
  };
}
