// vantrel: the console agent. Builds the services once, makes the command
// table from them (commands.cpp) and hands the command front the process
// arguments.
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/build_info.h"
#include "platform/step_trace.h"
#include "platform/arguments.h"
#include "platform/idle_memory.h"
#include "platform/paths.h"
#include "platform/self_protect.h"
#include "platform/spawner.h"
#include "platform/thread_stack.h"
#include "front/config.h"
#include "front/console.h"
#include "front/dispatch.h"
#include "front/io.h"
#include "front/local_state.h"
#include "front/run_singleton.h"
#include "front/usage.h"
#include "toolchannel/verdicts.h"
#include "workspaces/verbs.h"
#include "commands.h"
#include "services.h"
#include "wire_enforce.h"
#include "wire_front.h"
#include "wire_resident.h"
#include "wire_selection.h"

namespace {

// The running executable; empty when it cannot be found.
std::string ExecutablePath() { return platform::ExecutablePath().value_or(""); }

// The services of the executor loop and the turn, each made by the wiring
// of the library that provides it. The turn is made with its own; the loop
// gets the turn and the rest.
struct ProgramServices {
  ProgramServices(const RuntimeServices& rt, std::shared_ptr<const enforce::HostParity> parity,
                  std::shared_ptr<toolchannel::ToolChannelCache> channel_verdicts)
      : runtime(rt),
        tool_channel(NewRunToolChannel(runtime, channel_verdicts)),
        scheduler(MakeSchedulerMaker(ProgramSchedulerServices(std::move(parity), rt, channel_verdicts),
                                     ProgramAutoInstallServices())) {}
  const RuntimeServices runtime;
  std::unique_ptr<executor::RuntimeVerdicts> verdicts = NewRuntimeVerdicts();
  std::unique_ptr<executor::RunEnforcement> enforcement = NewRunEnforcement();
  std::unique_ptr<executor::RunChangeTracking> run_changes = NewRunChangeTracking();
  std::unique_ptr<executor::RunToolChannel> tool_channel;
  std::unique_ptr<executor::TurnWorkforce> workforce = NewTurnWorkforce();
  std::unique_ptr<executor::TurnRunner> turn =
      MakeTurn(executor::TurnServices{*verdicts, *enforcement, *run_changes, *tool_channel, *workforce,
                                       *runtime.launch});
  std::unique_ptr<executor::SchedulerMaker> scheduler;
  std::shared_ptr<executor::SlotProvider> slots = NewExecutorSlots();
  std::unique_ptr<executor::WorkspaceSetup> workspace = NewWorkspaceSetup();
  std::unique_ptr<executor::ToolServerUpkeep> tool_server = NewToolServerUpkeep();
  std::unique_ptr<executor::EnvironmentPrep> environment = NewEnvironmentPrep();
  std::unique_ptr<executor::WorkspaceMemory> memory = NewWorkspaceMemory();
  std::unique_ptr<executor::WorkspaceLook> look = NewWorkspaceLook();
  executor::LoopServices loop{*turn, *scheduler, *slots, *workspace, *tool_server, *environment, *memory, *look,
                              runtime.contract};
};

// Built once. They are kept until the process exits: a walk of the
// workspace on a thread of its own may still read them after the loop.
const executor::LoopServices& BuildServices(const RuntimeServices& rt,
                                             std::shared_ptr<const enforce::HostParity> parity,
                                             std::shared_ptr<toolchannel::ToolChannelCache> channel_verdicts) {
  static const ProgramServices* services = new ProgramServices(rt, std::move(parity), std::move(channel_verdicts));
  return services->loop;
}

front::Handlers BuildHandlers(front::TakenEnv taken, const executor::LoopServices& services,
                              std::shared_ptr<const enforce::HostParity> parity, const RuntimeServices& rt,
                              std::shared_ptr<toolchannel::ToolChannelCache> channel_verdicts) {
  front::Handlers h;
  WireEnforce(h);
  WireResident(h);
  h.config_rules = ProgramConfigRules();
  h.taken_env = std::move(taken);
  h.commands = ProgramCommands({services, std::move(parity), rt, h.taken_env, h.config_rules});
  h.workspace_verb_names = [] { return workspaces::WorkspaceVerbNames(); };
  // Verdicts the start-up drops from the tool channel's cache file leave its
  // in-process copy too.
  h.ensure_local_runtime_state = [channel_verdicts](front::Io& io) {
    front::EnsureLocalRuntimeState(base::Stamps(), io,
                                   [&channel_verdicts](const std::string& key) { channel_verdicts->Evict(key); });
  };
  h.acquire_run_singleton = [](const front::Config& cfg, front::Io& io) {
    return front::AcquireRunSingleton(cfg, io);
  };
  h.console_block = [] { return front::ConsoleBlock(front::ReadConsoleState(std::chrono::seconds(5)), front::ProgName()); };
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before any thread: the token this process will hold
  // stays out of reach of the Runtimes it starts (same user). It leaves the
  // environment and the command line that others can read through /proc,
  // and the process is made non-dumpable. Where the system has no such
  // switch the agent runs on without it.
  front::Words args = platform::ProgramArguments(argc, argv);
  front::TakenEnv taken;
  if (auto token = platform::TakeEnvSecret("MARROWBAY_TOKEN")) taken.emplace("MARROWBAY_TOKEN", *token);
  (void)platform::MaskFlagValue(argc, argv, "token");
  (void)platform::MakeUndumpable();
  front::Io& io = front::StdIo();  // terminal output is filtered from here on
  front::SetArgv0(args.empty() ? std::string() : args[0]);
  const std::string exe = ExecutablePath();
  // The shims of a gate are copies of vantrel-guard, the exec guard's own
  // program; this program still acts as a shim when it is started as one
  // (a link to it under a guarded command's name, in a gate), with the same
  // code and none of the wiring below.
  {
    front::Handlers shim;
    WireExecGuardShim(shim);
    shim.commands = {ExecGuardRow()};
    if (auto rc = front::RunAsShim(args, exe, shim, io)) {
      front::FinishStdIo();
      return *rc;
    }
  }
  // The resident agent (`run`) starts its children through a spawner made
  // now, while this process is small and runs one thread: the start of a
  // Runtime or a git command then costs the same however large the agent
  // has grown. Without it (no such helper on this system, or it went away)
  // every start forks the agent itself, as before. A short command starts
  // few children from a process that is still small: making the spawner
  // (a fork) would cost it more than it saves.
  if (args.size() > 1 && args[1] == "run") {
    // Two heap arenas for the resident executor, set before its first
    // thread: its tasks run on many short threads, and an arena each left
    // it holding about 10 MiB more at rest after a few hundred tasks
    // (bench/executor_idle).
    platform::LimitHeapArenas(2);
    // Stacks of 1 MiB (what a Windows thread gets), so that the stacks of
    // its short threads are reused rather than mapped and unmapped for each
    // one: that was the largest share of its own CPU per task
    // (bench/executor_load).
    platform::SetThreadStackSize(std::size_t{1} << 20);
    // VT_TRACE_TURN=1: the executor writes the clock of each turn's steps to
    // standard error, for finding where a turn's time goes.
    if (const char* t = std::getenv("VT_TRACE_TURN"); t != nullptr && *t != '\0') platform::trace::Enable(2);
    (void)platform::StartSpawner([&io](const std::string& line) { io.err << ("⚠️ " + line + "\n") << std::flush; });
  }
  const RuntimeServices rt = BuildRuntimeServices();
  // This machine's parity table, computed once for the scheduler and the
  // `runtimes` command.
  auto parity = std::make_shared<const enforce::HostParity>(ParityProbesOfProgram());
  // The tool channel's verdicts: read by the scheduler, noted by the turn,
  // pruned by the start-up hygiene.
  auto channel_verdicts = std::make_shared<toolchannel::ToolChannelCache>();
  const front::Handlers handlers =
      BuildHandlers(std::move(taken), BuildServices(rt, parity, channel_verdicts), parity, rt, channel_verdicts);
  int rc = front::Main(args, exe, handlers, io);
  front::FinishStdIo();
  return rc;
}
