// The command handlers each library's wiring file makes for the program's
// command table (commands.cpp), from the services main built.
#pragma once

#include <memory>

#include "enforce/parity.h"
#include "executor/loop_services.h"
#include "front/commands.h"
#include "front/config.h"

struct RuntimeServices;

// wire_enforce.cpp
front::WordsHandler ExecGuardCommand();
front::WordsHandler AuthProbeCommand();
front::ConfigHandler GrantCommand();
front::ConfigHandler PermsCommand();

// wire_envcmd.cpp
front::WordsHandler EnvCommand(const front::TakenEnv& taken, const front::ConfigRules& rules);
front::WordsHandler ToolchainCommand(const front::TakenEnv& taken);

// wire_executor.cpp: the resident loop (the front holds the run lock around it).
front::ConfigHandler ExecutorLoopCommand(const executor::LoopServices& services);

// wire_filesync.cpp
front::ConfigHandler PushCommand();
front::ConfigHandler PullCommand();

// wire_resident.cpp
front::WordsHandler DaemonCommand();
front::Verbs ServiceVerbs();

// wire_selection.cpp: `runtimes`, with the machine's parity table and the
// Runtime layer's launch services.
front::WordsHandler RuntimesCommand(std::shared_ptr<const enforce::HostParity> parity, const RuntimeServices& rt);

// wire_toolchannel.cpp
front::WordsHandler ToolServerCommand();

// wire_workforce_cmds.cpp
front::ConfigHandler TaskCommand();
front::ConfigHandler ApprovalCommand();
front::ConfigHandler SkillCommand();
front::ConfigHandler AcceptanceCommand();
front::ConfigHandler CapabilityCommand();
front::ConfigHandler EmployeeCommand();
front::ConfigHandler RuntimeCommand();
front::ConfigHandler DeviceCommand();
front::ConfigHandler DoctorCommand();
front::ConfigHandler MemoryCommand();
front::WordsHandler LoginCommand();
front::WordsHandler LogoutCommand();

// wire_workspaces.cpp; `rules` load the configuration pairing has just
// written.
front::WordsHandler InitFromShareLinkCommand();
front::SignalHandler PairCommandOf(const front::ConfigRules& rules);
front::WordsHandler QrCommand();
front::Verbs WorkspaceVerbs();
