// The exec gate of one Runtime run: a folder in the gate root with the shim
// folder (hard links, named after the guarded commands, to a kept copy of
// vantrel-guard), gate.json (what the run is granted), the journal the shims
// append, and the request file and verdict folder of the asks.
//
// A turn uses it in this order: PrepareExecGate; Env and ExecAllowPaths
// when the Runtime starts, and PathCheck on the child's environment before
// announcing the gate; the broker on the gate (broker.h); Drain while the
// run lasts and after it; Tally after it; RefreshGranted before a restart
// with a wider boundary; Close (or the destructor) when the turn ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "enforce/gate_files.h"
#include "platform/os.h"
#include "runtimes/launch_boundary.h"
#include "vocab/config_roots.h"
#include "vocab/scoped_perms.h"

namespace enforce {

// Where gates are made and what the shims forward to. Empty fields read
// this process (environment, gate root, own program, PATH).
struct GateEnv {
  platform::Os os = platform::HostOs();
  vocab::GetenvFn getenv;
  std::string gate_root;
  std::string self_exe;
  std::optional<std::string> path;  // the executor's own PATH
  // The run's temporary folder, named in the context. With `own_temp` the
  // gate makes one of the run's own in `temp_parent` (empty: /tmp), hands
  // it to the child as TMPDIR, TMP and TEMP and removes it on Close (a run
  // inside the OS boundary, which opens that folder alone). Otherwise it is
  // the system's temporary folder of this process (`getenv` when set).
  bool own_temp = false;
  std::string temp_parent;
};

// What Tally counts over the whole journal.
using ExecGateTally = vocab::GateTally;

// The part of a run's gate that does not depend on what the run is granted:
// the run folder with its shim folder, verdict folder, empty journal and
// request file, and the run's own temporary folder when asked for. It can be
// made ahead, beside the permission fetch; PrepareExecGate then writes the
// context and takes the folder over. A folder never taken over is removed
// (the run's temporary folder with it) when its last holder drops it.
struct ExecGateFolder {
  ExecGateFolder() = default;
  ~ExecGateFolder();
  ExecGateFolder(const ExecGateFolder&) = delete;
  ExecGateFolder& operator=(const ExecGateFolder&) = delete;

  std::string dir;     // empty when it could not be made (see reason)
  std::string reason;  // why not, in the gate's own words
  // self_bin: the program the shims are copies of; program: vantrel itself.
  std::string shim_dir, verdict_dir, journal, req_path, guard_dir, self_bin, program, exec_path, own_temp, temp_dir;
  int shim_count = 0;
  platform::Os os = platform::HostOs();
};

// The launcher knows a gate as a runtimes::LaunchGate: active when built,
// Env for the child's environment, ExecAllowPaths and the gate's files for
// the OS boundary.
class ExecGate final : public runtimes::LaunchGate {
 public:
  ExecGate() = default;
  ~ExecGate() override;  // Close()
  ExecGate(const ExecGate&) = delete;
  ExecGate& operator=(const ExecGate&) = delete;

  // Built: the shim folder exists; otherwise Reason() says why not.
  bool Built() const { return !shim_dir_.empty(); }
  const std::string& dir() const { return dir_; }
  const std::string& ctx_path() const { return ctx_path_; }
  const std::string& journal_path() const { return journal_; }
  const std::string& shim_dir() const { return shim_dir_; }
  const std::string& req_path() const { return req_path_; }
  const std::string& verdict_dir() const { return verdict_dir_; }
  const std::string& guard_dir() const { return guard_dir_; }
  const std::string& reason() const { return reason_; }
  // Number of shims installed.
  int shim_count() const { return shim_count_; }
  // The run's temporary folder as the context names it.
  std::string temp_dir() const;
  // The folder of the run's own this gate made (empty: none, or closed).
  std::string own_temp() const;
  platform::Os os() const { return os_; }

  // The child's environment: the shim folder first on PATH (the list
  // separator of the system), MARROWBAY_EXEC_GATE naming gate.json last and
  // no other entry of that name; TMPDIR, TMP and TEMP naming the folder of
  // the run's own when the gate made one. Unchanged when the gate is not
  // built.
  std::vector<std::string> Env(const std::vector<std::string>& env) const;
  // The folders and program the OS boundary must let execute.
  std::vector<std::string> ExecAllowPaths() const;
  bool Active() const override { return Built(); }
  std::vector<std::string> EnvWith(const std::vector<std::string>& env) const override { return Env(env); }
  runtimes::GateBoundaryPaths BoundaryPaths() const override;
  // Empty when a guarded name, looked up through the PATH of `child_env`,
  // reaches its shim; else why the gate is not in force for that child.
  std::string PathCheck(const std::vector<std::string>& child_env) const;

  // Journal entries appended since the previous call (whole lines only).
  std::vector<GateEntry> Drain();
  ExecGateTally Tally() const;
  // Adds the true tiers of `grants` to the run's context and writes gate.json
  // whole from it; never removes a tier. `rerun` joins the commands the
  // guard waits for (see GateContext::rerun). Nothing to do for a gate that
  // is not built.
  base::Error RefreshGranted(const std::map<std::string, bool>& grants, const std::vector<std::string>& rerun = {});
  // The Runtime starts inside the OS boundary made from the run's grants
  // (see GateContext::confined): written into gate.json before it starts.
  base::Error NoteConfined(bool confined);
  // The run's context as this process made it, approvals added. gate.json
  // is the shims' and the tool server's copy and lies within the Runtime's
  // reach: the executor judges by this one, never by reading the file back.
  GateContext Context() const;
  // The trimmed reason of a gate that is not built.
  std::string MissingWhy() const;
  // Removes the gate folder (errors ignored); the guard copy stays.
  void Close();

 private:
  friend std::shared_ptr<ExecGate> PrepareExecGate(std::string_view, std::string_view, std::chrono::nanoseconds,
                                                   const vocab::ScopedPerms&, std::shared_ptr<ExecGateFolder>);
  std::string dir_, ctx_path_, journal_, shim_dir_, req_path_, verdict_dir_, guard_dir_, reason_;
  std::string self_bin_;  // what the shims are copies of
  std::string program_;   // vantrel, the tool server's program
  std::string exec_path_;  // the executor's PATH when the gate was made
  std::string own_temp_;
  int shim_count_ = 0;
  platform::Os os_ = platform::HostOs();
  mutable std::mutex ctx_mu_;
  GateContext ctx_;
  std::mutex tail_mu_;
  LineTail tail_;
};

// Never null: a built gate, or one whose Reason() says why it is not.
// `wait` is how long a shim may wait for an approval (whole seconds; 0:
// never ask).
std::shared_ptr<ExecGate> PrepareExecGate(std::string_view task_id, std::string_view runtime_kind,
                                          std::chrono::nanoseconds wait, const vocab::ScopedPerms& scope,
                                          const GateEnv& env = {});
// The folder of a gate, made ahead of the grants (never null: a folder, or
// one whose reason says why not). Takes the one MakeExecGateFolderAhead made
// when it is still good for `env`.
std::shared_ptr<ExecGateFolder> PrepareExecGateFolder(const GateEnv& env = {});
// Starts making, on a thread of its own (with `wait`: on this one), the
// folder the next PrepareExecGateFolder for `env` takes (one is kept; made
// once, taken once; removed when this process ends).
void MakeExecGateFolderAhead(const GateEnv& env = {}, bool wait = false);
// The gate of a run in a folder made ahead: the context is written into it
// and the gate takes it over. A folder that could not be made gives a gate
// that is not built, with the folder's reason.
std::shared_ptr<ExecGate> PrepareExecGate(std::string_view task_id, std::string_view runtime_kind,
                                          std::chrono::nanoseconds wait, const vocab::ScopedPerms& scope,
                                          std::shared_ptr<ExecGateFolder> folder);

// The guarded command names, sorted, without repeats.
std::vector<std::string> ExecGateShimNames();
// The shim file name of a command on `os` (".exe" added on Windows).
std::string ShimFileName(std::string_view name, platform::Os os);

// The exec guard's own program, installed beside vantrel: every shim is a
// link to a copy of it.
inline constexpr std::string_view kGuardProgramName = "vantrel-guard";

// A program of the exec guard, or the refusal text.
struct SelfBin {
  std::string path;
  std::string refusal;
};
// vantrel itself (MARROWBAY_EXEC_GUARD_BIN, else the running program when
// its name is one of ours): the tool server's program.
SelfBin ExecGuardSelfBin(const GateEnv& env = {});
// The program the shims forward to: vantrel-guard beside ExecGuardSelfBin.
// Without it no gate can be built.
SelfBin ExecGuardShimBin(const GateEnv& env = {});
// The refusal for a program base name; empty when it is one of ours.
std::string ExecGuardSelfBinRejects(std::string_view name);

// The kept copy of `self_bin` in the gate root (made once per build; one
// found in place is reused only when its content is the program's).
base::Result<std::string> ExecGateGuardCopy(const std::string& self_bin, const std::string& gate_root);

// Links every shim of `names` in `shim_dir` to the guard copy; the number
// made and the guard copy's folder.
struct ShimInstall {
  int made = 0;
  std::string guard_dir;
  base::Error error;
};
ShimInstall ExecGateInstallShimsLinked(const std::string& shim_dir, const std::string& self_bin,
                                       const std::vector<std::string>& names, const std::string& gate_root,
                                       platform::Os os);

// The link operation (default: a hard link). Empty restores the default.
using ShimLinkFn = std::function<base::Error(const std::string& target, const std::string& link)>;
void SetShimLinkForTest(ShimLinkFn fn);

// The warning of a run without a gate.
std::string ExecGateMissingNotice(std::string_view reason);
// The warning of a gate whose shims the child's PATH does not reach.
std::string ExecGateNotInForceNotice(std::string_view why);

}  // namespace enforce
