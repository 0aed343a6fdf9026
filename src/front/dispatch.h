// The program entry of the console agent: start-up order, the three tables
// that route a command word to its handler, and the exit codes of the front.
// The handlers live in later layers; the program fills a Handlers table and
// an unfilled word answers with a clear "not in this build" error.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/build_info.h"
#include "base/error.h"
#include "front/config.h"
#include "front/io.h"
#include "platform/cancel.h"

namespace front {

// Cancelled when the process receives an interrupt or terminate signal while
// the handler of a workspace command (or `pair`) runs.
class Context {
 public:
  bool Cancelled() const { return token_.Cancelled(); }
  void Cancel() const { token_.Cancel(); }
  // The token itself: waits, callbacks, child tokens and the reason.
  const platform::CancelToken& token() const { return token_; }

 private:
  platform::CancelToken token_;
};

// What `pair` parses from its words.
struct PairArgs {
  std::string api;
  std::string name;
  std::string path;
  Words grants;
};

using WordsHandler = std::function<base::Error(const Words& words, Io& io)>;

// What the Windows service runs as its body: the configuration of `run`
// (no words) and the polling loop over it, without the run lock.
struct ServiceRun {
  std::function<base::Result<Config>(Io&)> load_config;
  std::function<base::Error(const Context&, Config&, Io&)> run_loop;
};
using ConfigHandler = std::function<base::Error(const Context& ctx, Config& cfg, const Words& words, Io& io)>;

struct Handlers {
  // Version, build and commit of `vantrel version`.
  base::BuildStamps stamps;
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
  // The workspace verb list put into the usage, and the workspace usage.
  std::function<std::string()> workspace_verb_names;
  std::function<std::string()> workspace_lifecycle_usage;
  // Windows service mode: true when the process ran as the service.
  std::function<bool(const ServiceRun&)> run_as_windows_service;

  // Words handled without Config, by name: "console", "open", "logs", "qr",
  // "daemon", "tool-server", "runtimes", "exec-guard", "auth-probe", "env",
  // "toolchain", "workspaces", "agents", "use", "login", "logout",
  // "service install|uninstall|start|stop|status",
  // "workspace list|use|delete|archive|restore|recover|detach|remote|relocate".
  // Each receives the words after its command word (or after its verb).
  std::map<std::string, WordsHandler> words;
  // init: the share link, the working directory and the quiet switch.
  std::function<base::Error(const std::string& link, const std::string& cwd, bool quiet, Io&)> init;
  std::function<base::Result<PairArgs>(const Words&)> parse_pair_args;
  std::function<base::Error(const Context&, const PairArgs&, Io&)> run_pair;

  // Words that load Config, by command word ("pull", "push", "status",
  // "grant", "perms", "task", "device", "runtime", "approval", "employee",
  // "doctor", "memory", "capability", "skill", "acceptance"), and "run"
  // (the executor loop, run while the run lock is held).
  std::map<std::string, ConfigHandler> config;
  // Takes the single-executor lock of `run`.
  // Its result is the release function.
  std::function<base::Result<std::function<void()>>(const Config&, Io&)> acquire_run_singleton;
};

// Runs the program for `argv` (argv[0] the program path) and returns the
// exit code. `exe` is the resolved path of the running executable (empty
// when unknown).
int Main(const Words& argv, const std::string& exe, const Handlers& handlers, Io& io);

// The shim test, the first step of Main: when the executable runs as the
// shim of a guarded command, runs the exec guard and gives its exit code;
// nothing otherwise. Needs only the shim hooks and the "exec-guard" word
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
