// The program entry of the console agent: start-up order, the dispatch of a
// command word through the program's command table (commands.h), and the
// exit codes of the front. The handlers live in later layers; a word whose
// row has no handler answers with a clear "not in this build" error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "front/commands.h"
#include "front/config.h"
#include "front/io.h"

namespace front {

// What the Windows service runs as its body: the configuration of `run`
// (no words) and the polling loop over it, without the run lock.
struct ServiceRun {
  std::function<base::Result<Config>(Io&)> load_config;
  std::function<base::Error(const Context&, Config&, Io&)> run_loop;
};

struct Handlers {
  // Every command word, its needs, its usage and its handler.
  CommandTable commands;
  // What the program took out of its environment at start, and what loading
  // a configuration asks of later layers (LoadConfig).
  TakenEnv taken_env;
  ConfigRules config_rules;
  // Start-up. The shim test: the shim name and whether the executable runs
  // under a guarded name; then whether that command on PATH leads back here.
  std::function<std::pair<std::string, bool>(const std::string& exe, bool gate_set)> shim_dispatch_name;
  std::function<bool(const std::string& exe, const std::string& shim)> shim_forwards_to_self;
  // When the program was started under a name that is not its own (and did
  // not act as a shim): the refusal printed before it ends with exit 126.
  std::function<std::string(const std::string& exe, const std::string& argv0)> foreign_name_refusal;
  // Local state stamp and start-up hygiene.
  std::function<void(Io&)> ensure_local_runtime_state;
  // The console status block shown before the usage (read within 5 s).
  std::function<std::string()> console_block;
  // The workspace verb list put into the usage.
  std::function<std::string()> workspace_verb_names;
  // Windows service mode: true when the process ran as the service.
  std::function<bool(const ServiceRun&)> run_as_windows_service;
  // Takes the single-executor lock around the handler of `run`.
  // Its result is the release function.
  std::function<base::Result<std::function<void()>>(const Config&, Io&)> acquire_run_singleton;
};

// Runs the program for `argv` (argv[0] the program path) and returns the
// exit code. `exe` is the resolved path of the running executable (empty
// when unknown).
int Main(const Words& argv, const std::string& exe, const Handlers& handlers, Io& io);

// The shim test, the first step of Main: when the executable runs as the
// shim of a guarded command, runs the exec guard and gives its exit code;
// nothing otherwise. Needs only the shim hooks and the "exec-guard" row
// of `handlers`, so a program can try it before it wires everything else.
std::optional<int> RunAsShim(const Words& argv, const std::string& exe, const Handlers& handlers, Io& io);

// The words handed to the exec guard for a shim: --name, the shim, --, the rest.
Words ShimWords(const std::string& shim, const Words& argv);

// Keeps each global flag word (--api --ws --token --device --path) that has a
// following word, with that word; drops everything else.
Words PickGlobalFlags(const Words& words);
// The words without every word equal to `flag`.
Words DropFlag(const Words& words, std::string_view flag);

// The command words that run inside a Runtime's boundary and skip the
// identity move and the start-up hygiene.
bool RunsInsideSandbox(const std::string& word);

}  // namespace front
