// The program's command table: every command word with what it needs, its
// lines in the usage text and its handler.
#pragma once

#include <memory>

#include "enforce/parity.h"
#include "executor/loop_services.h"
#include "front/commands.h"
#include "front/config.h"

struct RuntimeServices;

// What the handlers are made from: the services main built once.
struct CommandSources {
  const executor::LoopServices& loop;
  std::shared_ptr<const enforce::HostParity> parity;
  const RuntimeServices& runtime;
  const front::TakenEnv& taken;
  const front::ConfigRules& rules;
};

front::CommandTable ProgramCommands(const CommandSources& s);

// The exec guard's row alone: all a shim needs.
front::Command ExecGuardRow();
