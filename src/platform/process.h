// Child processes: start one with a process tree of its own (a keeper
// process that adopts its orphans on Linux, a kill-on-close Job Object on
// Windows), wait for it with or without a time limit, and stop whole
// process trees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/os.h"

namespace platform {

using Pid = std::int64_t;

// One end of a pipe owned by the parent. Closed by Close() or destruction.
class PipeEnd {
 public:
  virtual ~PipeEnd() = default;
  // Reads up to n bytes; 0 means end of input. Retries interrupted calls.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Writes all of data or fails (a closed reader gives an error, never a signal).
  virtual base::Error Write(std::string_view data) = 0;
  virtual void Close() = 0;
  // The descriptor (POSIX) or HANDLE value (Windows) while open, else -1.
  virtual std::intptr_t native() const = 0;
};

// Reads until end of input.
base::Result<std::string> ReadAll(PipeEnd& in);

// The room the system gives a new program's arguments and environment, in
// bytes. POSIX: ARG_MAX (131072 when the system gives none). Windows: the
// longest command line, 32767 characters.
std::size_t ArgumentSpaceLimit();

// Waits up to `timeout` until a read of `in` would not wait: bytes are
// there or every writer has closed. False when the time ran out first.
base::Result<bool> WaitReadable(PipeEnd& in, std::chrono::milliseconds timeout);

// As WaitReadable for several pipes at once: which of `ins` a read would
// not wait on, once one is so or `timeout` ran out (then all false).
base::Result<std::vector<bool>> WaitReadableAny(const std::vector<PipeEnd*>& ins, std::chrono::milliseconds timeout);

// Where a standard stream of the child goes.
struct Stdio {
  enum class Kind {
    kNull,     // the null device (the default)
    kPipe,     // a pipe whose other end the parent holds
    kFile,     // a file: read for standard input; created/truncated (or appended) for output
    kInherit,  // the parent's own stream
    kStdout,   // standard error only: the same place as standard output
  };
  Kind kind = Kind::kNull;
  std::string path;     // kFile
  bool append = false;  // kFile, output streams
  // kFile on Windows: a HANDLE this process holds open, taken instead of
  // `path` (see OpenFileStdio in child_output.h); -1: none.
  std::intptr_t handle = -1;

  static Stdio Null() { return {}; }
  static Stdio Pipe() { return {Kind::kPipe, {}, false, -1}; }
  static Stdio File(std::string p, bool append = false) { return {Kind::kFile, std::move(p), append, -1}; }
  static Stdio Inherit() { return {Kind::kInherit, {}, false, -1}; }
  static Stdio SameAsStdout() { return {Kind::kStdout, {}, false, -1}; }
};

// One step of the child's set-up, run in the new child once its streams,
// descriptors and working folder are in place, right before the program is
// executed (for example confining what the child may open). The child is a
// made from a forked copy of a multi-threaded process (the start's keeper)
// and runs in that copy's memory until it executes the program: Apply may
// use only async-signal-safe calls and must not allocate nor write anything
// but its own local variables, so everything it needs is prepared
// beforehand.
// Steps run in order; the first that fails ends the start with its error.
// Only Linux runs steps: elsewhere a start that carries any fails with
// kind "unsupported".
class ChildStep {
 public:
  virtual ~ChildStep() = default;
  // 0, or an errno value that fails the start.
  virtual int Apply() const noexcept = 0;
  // Names the step in the start error.
  virtual const char* Name() const noexcept = 0;
  // Descriptors of this process that Apply uses (a prepared rule set, for
  // example): they stay open in the child, under the same numbers, until
  // the program is executed, and are closed then. Every other descriptor is
  // closed or close-on-exec in the child.
  virtual std::vector<int> Descriptors() const { return {}; }
};

struct ProcessSpec {
  // A path, or a bare name looked up in the PATH of `env` (of the parent when
  // `env` is not given).
  std::string program;
  std::vector<std::string> args;  // the arguments after the program
  // The child's whole environment, NAME=VALUE entries; when a name appears
  // more than once the later entry wins. Not given: the parent's environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; empty: the parent's
  Stdio in, out, err;
  // Windows: no console window is created for the child. Ignored elsewhere.
  bool hide_window = false;
  // Windows: when not empty, the child's command line exactly as given,
  // instead of one composed from `program` and `args` (the command shell's
  // "/s /c" takes the rest of its line as written, which no argument quoting
  // can express). `program` still names the program that is started.
  // Ignored elsewhere.
  std::string windows_command_line = {};
  // Run in the child just before the program (see ChildStep).
  std::vector<std::shared_ptr<const ChildStep>> child_steps = {};
  // A tree that outlives its owner: it is not stopped when this process
  // ends or when its Process is destroyed, and signals to this process's
  // group or session miss it. Stopping it while its Process exists, and
  // stopping what the child leaves behind when it exits, work as for any
  // start. Linux: the keeper starts a session of its own and keeps the tree
  // after its owner went away; the child still leads its own process group
  // (its pid is the group id). Windows: the child breaks away from a job
  // this process is in (where that job allows it), and its own job is not
  // killed when this process ends.
  bool detached = false;
  // A folder that belongs to this start alone (its own temporary folder):
  // removed, with what it holds, once the child and the whole tree it
  // started have ended, also when this process is gone by then (a detached
  // start). Links in it are removed, never followed. An absolute path;
  // empty: none. Linux: the keeper removes it; elsewhere the caller does.
  std::string owned_folder = {};
  // How long the start may take until the program runs (Linux: until the
  // child executed it). A start that hangs before that (its program,
  // folder or interpreter on a file system that does not answer) is
  // stopped with its tree and fails with kind "timeout"; it holds up no
  // other start meanwhile.
  std::chrono::milliseconds start_timeout = std::chrono::seconds(30);
};

struct ExitStatus {
  int code = 0;    // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it (POSIX), else 0
  bool ok() const { return code == 0 && signal == 0; }
  bool signaled() const { return signal != 0; }
  // "exit status 3" / "signal: killed".
  std::string ToString() const;
};

// A started child and the tree of processes it starts. The tree is bound to
// the start: on Linux a keeper process of its own adopts whatever the child
// leaves behind, on Windows a kill-on-close Job Object holds it. When the
// child exits, whatever it left running is stopped; Wait returns once the
// child has exited and its tree is gone. Destroying a Process that was not
// waited for stops its whole tree and reaps it, so no child outlives its
// owner by accident (a detached start excepted: see ProcessSpec::detached).
class Process {
 public:
  virtual ~Process() = default;
  virtual Pid pid() const = 0;
  // The parent's ends of the pipes asked for (null otherwise). The caller may
  // take ownership (and so close them independently of the Process).
  virtual std::unique_ptr<PipeEnd> TakeStdin() = 0;
  virtual std::unique_ptr<PipeEnd> TakeStdout() = 0;
  virtual std::unique_ptr<PipeEnd> TakeStderr() = 0;
  // Waits for the exit of the child and the end of its tree; every later
  // call returns the same result. Safe to call from several threads.
  virtual base::Result<ExitStatus> Wait() = 0;
  // As Wait, but gives no value when the child is still running after
  // `timeout`.
  virtual base::Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout) = 0;
  // Stops the child's whole tree (see KillProcessTree); does not wait for
  // the root's exit status.
  virtual void KillTree(std::chrono::milliseconds grace) = 0;
};

// Starts the child. A program that cannot be found or executed, a working
// folder that does not exist, a stream file that cannot be opened or a
// failing ChildStep is an error from this call; no process is left behind
// then. Error kinds: "not_found" (program or folder missing), "permission"
// (not executable), "invalid" (bad spec), "unsupported" (child steps where
// the system has none), "timeout" (see ProcessSpec::start_timeout), none
// for others.
base::Result<std::unique_ptr<Process>> StartProcess(const ProcessSpec& spec);

// Runs the child to its end and collects standard output and error
// (separately). The spec's stream settings for out/err are replaced by pipes.
struct Output {
  ExitStatus status;
  std::string out, err;
};
base::Result<Output> RunAndCapture(ProcessSpec spec);
// As above, but when the child has not ended within `limit` its whole tree
// is stopped and the call fails with kind "timeout".
base::Result<Output> RunAndCapture(ProcessSpec spec, std::chrono::milliseconds limit);

// Stops the process tree of a child started here, by the child's pid, as
// long as its Process exists. Linux: the start's keeper sends SIGTERM to
// every process of the tree (also daemons that left the child's group and
// orphans of it), SIGKILL to whatever still runs after `grace`; returns when
// the tree is gone (or 5 s after the grace when something refuses to die). A
// pid not started here is stopped only while it is an unreaped child of this
// process (its group and descendants), never otherwise, so a pid that was
// already reaped and reused is left alone. Windows: terminates the Job
// Object of a child started here (exit code 1), else `taskkill /T /F /PID`,
// else the root alone. pid < 1 does nothing.
void KillProcessTree(Pid pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

// Whether `pid` is a child started here whose tree is bound to its start
// (and whose Process still exists).
bool HasOwnTree(Pid pid);

// Reaps orphaned descendants that were re-parented to this process (it is a
// child subreaper where the system has them, a fallback for trees whose
// keeper died). Children started by StartProcess are left to their Process.
// Cheap to call at any time.
void ReapOrphans();

// The environment with every name once; a later entry of a name replaces an
// earlier one at the earlier one's place. Names compare case-insensitively on
// Windows; the name of "=C:=C:\x" is "=C:". Entries without "=" are kept.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env, Os os = HostOs());
// The value of `name` in env (last entry wins), or none.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name,
                                    Os os = HostOs());
// This process's environment as NAME=VALUE entries, with the agent's own PATH
// prefixes (agent_path.h) in front of PATH.
std::vector<std::string> Environ();

// The Windows command line of program and arguments, quoted so that the
// usual command-line parsing gives the same list back: an argument that is
// empty or holds a blank, tab, newline or double quote is enclosed in double
// quotes, with quotes and the backslashes before them escaped.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Whether Windows runs the path through the command shell: it ends in ".cmd"
// or ".bat" in any case, blanks (space, tab, line breaks) around ignored.
bool IsBatchEntry(std::string_view path);

// Finds `name` the way the shell would: a name holding a separator is
// checked as it stands; otherwise each folder of `path_list` (separated by
// PathListSeparator(os); an empty element is the current folder on POSIX and
// skipped on Windows) with each of ExecutableSuffixes(os, pathext). Error kind
// "not_found" when nothing matches.
base::Result<std::string> LookPath(std::string_view name, std::string_view path_list,
                                   Os os = HostOs(), std::string_view pathext = {});

// One line of `in`, without its line end ("\n", or "\r\n"), read a byte
// at a time so that nothing after it is taken from the pipe. What comes
// before the end of input when no line end follows is the last line; at
// the end of input itself, kind "eof".
base::Result<std::string> ReadLine(PipeEnd& in);

}  // namespace platform
