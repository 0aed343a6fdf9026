// Starting one Runtime process for one run: the adapter's command line, the
// run's environment overlays in a fixed order, the checks that refuse a run
// before any process exists, the OS-boundary wrap, the prompt on standard
// input, output capture with line reading and progress items, and a tree
// that is stopped as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/cancel.h"
#include "platform/os.h"
#include "platform/process.h"
#include "runtimes/adapter.h"
#include "runtimes/launch_boundary.h"
#include "runtimes/probe_wrap.h"

namespace runtimes {

// (kind, action, detail) of one progress item.
using ProgressFn = std::function<void(const std::string& kind, const std::string& action, const std::string& detail)>;

// Line reading: the buffer starts at 64 KiB and holds at most 4 MiB, line
// end included; a longer line ends the reading of standard output.
inline constexpr std::size_t kLineBufferStart = 64 * 1024;
inline constexpr std::size_t kLineBufferMax = 4 * 1024 * 1024;

// What is kept of a run's output, whatever the Runtime writes: the first and
// the last bytes of each stream (standard output, standard error), with a
// note line in place of what was left out between them (CaptureCutNote).
// Every line still reaches OnLine and the progress items as it is read.
inline constexpr std::size_t kCaptureHead = 8 * 1024 * 1024;
inline constexpr std::size_t kCaptureTail = 8 * 1024 * 1024;
inline constexpr std::size_t kCaptureErrHead = 1024 * 1024;
inline constexpr std::size_t kCaptureErrTail = 1024 * 1024;
// The note line that stands for `dropped` bytes left out of a capture.
std::string CaptureCutNote(std::uint64_t dropped);

// What the launcher needs of the permission layer, the Runtime selection and
// the toolchains, built once by the program and passed to every start. Every
// member may be left empty; an empty member has the plain default noted
// beside it. What depends on the run's boundary plan and exec gate is asked
// of them (RunSpec::Sandbox, RunSpec::ExecGate).
struct LaunchServices {
  // (environment, note) after moving the Runtime's login where the boundary
  // can read it; asked only of a run with a boundary plan. Default:
  // unchanged, no note.
  std::function<std::pair<std::vector<std::string>, std::string>(
      const std::string& kind, const std::vector<std::string>& env, const std::string& home)>
      authRelocation;
  // The wrap of a start without a boundary plan. Default: the command
  // unchanged, no description, no starter.
  std::function<SandboxWrap(const platform::CancelToken& ctx, const PreparedCommand& cmd)> wrapWithoutPlan;
  // The console line about the outer boundary of a start without a plan.
  // Default: the description when not blank, else "无 —— " and the reason
  // for no plan.
  std::function<std::string(const std::string& description, const std::string& noBoundaryWhy)>
      boundaryLineWithoutPlan;
  // Managed toolchain folders in front of PATH. Default: unchanged.
  std::function<std::vector<std::string>(const std::vector<std::string>& env)> applyToolchainEnv;
  // Where the launcher's console lines go. Default: standard output.
  std::function<void(const std::string& line)> print;
  // How the probes of a Runtime's program start (the boundary's read-only
  // form). Left empty, a probe where the host confines probes is refused.
  ProbeWrap probeWrap;
};

// One started Runtime process, owned by the caller of StartRuntime. The
// adapter passed to StartRuntime must outlive it: its progress parsing runs
// on the output reader. Destroying a process that was not waited for stops
// its tree.
class RuntimeProc {
 public:
  struct State;
  explicit RuntimeProc(std::shared_ptr<State> s);
  ~RuntimeProc();
  RuntimeProc(const RuntimeProc&) = delete;
  RuntimeProc& operator=(const RuntimeProc&) = delete;

  platform::Pid Pid() const;
  // The command as started: program, arguments, environment, folder.
  const PreparedCommand& Cmd() const;
  // Waits for the exit and for the end of both output streams, once; every
  // call returns the same result: none for exit code 0, an error of kind
  // "exit" ("exit status 3", "signal: terminated"), or the context's
  // cancellation when it stopped the process. Safe from several threads.
  base::Error Wait();
  // After Wait: the exit code, -1 when a signal ended the process.
  int ExitCode() const;
  // Complete after Wait; bounded as described at kCaptureHead.
  const std::string& Stdout() const;
  const std::string& Stderr() const;
  // After Wait: the answer the adapter gathered from the lines of a run
  // with progress (StreamedAnswerCapable), when every line of Stdout
  // reached it and nothing was left out of Stdout; none otherwise.
  const std::optional<ParsedAnswer>& StreamedAnswer() const;

 private:
  std::shared_ptr<State> s_;
};

// Starts the Runtime. No process exists when an error is returned; the
// refusals of the command-line checks are input-channel errors
// (IsInputChannelError). `progress` may be empty: then standard output is
// captured whole and neither OnLine nor progress items are produced.
base::Result<std::unique_ptr<RuntimeProc>> StartRuntime(const platform::CancelToken& ctx, const LaunchServices& services,
                                                        RuntimeAdapter& adapter, const RunSpec& spec,
                                                        const ProgressFn& progress);

// Reports the progress items of one output line (the adapter's
// ProgressInto); items with an empty action are dropped. `items` is the
// caller's list, kept from line to line for its room.
void EmitProgress(RuntimeAdapter& adapter, std::string_view line, const ProgressFn& progress, ProgressList& items);
void EmitProgress(RuntimeAdapter& adapter, std::string_view line, const ProgressFn& progress);

// With an outer boundary, a Runtime that has its own OS sandbox gets it
// switched off through its extra arguments.
RunSpec NeutralizeOwnSandboxIfOuterActive(const RuntimeAdapter& adapter, RunSpec spec);

// Whether the prompt goes on standard input (then it is written followed by
// end of input); otherwise the Runtime gets an empty, closed input.
bool PromptGoesOnStdin(const RuntimeAdapter& adapter, const RunSpec& spec);

// The element after the first "--settings" of the extra arguments that has
// one; empty when there is none.
std::string SettingsRulesFile(const std::vector<std::string>& extra);

// The environment with `name` set to value (later entries win when started).
void AppendEnv(std::vector<std::string>& env, const std::string& name, const std::string& value);

}  // namespace runtimes
