// The machine as the provisioning code sees it: the platform words, the
// environment that child programs start from (the agent's own copy; the
// process environment is never changed), whether the agent runs as root,
// and running programs with their output captured or sent to the install
// output. Tests replace the whole record with ScopedMachine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/cancel.h"
#include "platform/os.h"

namespace provision {

struct Machine {
  std::string os;    // "linux", "windows", "darwin"
  std::string arch;  // "amd64", "arm64", ...
  // The environment every child starts from, NAME=VALUE entries. PATH in it
  // is the search path of LookPath.
  std::vector<std::string> env;
  std::function<bool()> runningAsRoot;
  // Whether /run/systemd/system is a folder.
  std::function<bool()> hasSystemd;
  // How long a version or container probe may run before it is stopped.
  std::chrono::milliseconds probeLimit{std::chrono::seconds(20)};
  // Pauses between retries (acceptance waits).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where install programs' output goes when the caller names no place,
  // and the notices for the person at the terminal: the agent's standard
  // output and standard error when empty.
  std::function<void(std::string_view)> installOutput, notice;

  platform::Os Os() const { return platform::OsFromWord(os); }
  // The value of a variable of `env` ("" when unset).
  std::string Getenv(std::string_view name) const;
};

// The machine in force: the real one unless a ScopedMachine replaced it.
const Machine& M();
// The real machine, read afresh (platform words, the process environment).
Machine RealMachine();

// Replaces the machine for the life of the object (tests).
class ScopedMachine {
 public:
  explicit ScopedMachine(Machine m);
  ScopedMachine();  // starts from RealMachine()
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;
  Machine* operator->() { return cur_.get(); }
  Machine& get() { return *cur_; }

 private:
  std::shared_ptr<Machine> cur_, prev_;
};

// The program's path on the machine's search path (with the executable
// suffixes of PATHEXT on Windows); an error of kind "not_found" when there
// is none. A name holding a separator is checked as it stands.
base::Result<std::string> LookPath(std::string_view name);
// LookPath succeeded with a non-blank path.
bool LookOK(std::string_view name);

// The user's home for managed toolchains: USERPROFILE (trimmed) when not
// blank, else HOME, else the account database; "" when none is known.
std::string UserHomeForToolchains();

// Where the standard output of install programs goes, as the caller says
// (a process whose standard output carries a protocol sends it elsewhere);
// empty: the machine's install output.
using InstallOutput = std::function<void(std::string_view)>;
void WriteInstallOutput(std::string_view text, const InstallOutput& output);

// Notices for the person at the terminal (the machine's notice output).
void WriteNotice(std::string_view text);

// One run of a program.
struct CommandRun {
  std::string output;  // standard output and error together (when captured)
  base::Error err;     // start failure, non-zero exit, time limit, cancellation
  bool timedOut = false;
  int exitCode = -1;
};

// Runs argv[0] with the rest as arguments, without standard input, in the
// machine's environment plus `extraEnv`, for at most `limit` (or until
// `ctx` is cancelled); the whole tree is stopped then. Standard output and
// error are captured together.
CommandRun RunCaptured(const platform::CancelToken& ctx, const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit, const std::vector<std::string>& extraEnv = {});

// The same capturing standard output only; standard error is dropped.
CommandRun RunStdoutOnly(const platform::CancelToken& ctx, const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit);

// The same with standard output going to the install output and standard
// error to the agent's standard error; nothing is captured.
CommandRun RunToInstallOutput(const platform::CancelToken& ctx, const std::vector<std::string>& argv,
                              std::chrono::milliseconds limit, const InstallOutput& output);

// The installers' command runner: DEBIAN_FRONTEND=noninteractive added.
// Foreground: captured, output longer than 4000 bytes kept as "…" and its
// last 4000 bytes. Background: output discarded, returns right after the
// start; a thread of its own waits for the program.
CommandRun RunCommand(const platform::CancelToken& ctx, const std::vector<std::string>& argv, bool background,
                      std::chrono::milliseconds limit);

}  // namespace provision
