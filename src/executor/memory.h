// The executor's share of a workspace's memory (the `.marrowbay` folder in
// the project folder): what a turn writes after it concludes, the decision
// to move a task to another Runtime, checkpoints of unfinished tasks, and
// the memory section a resumed turn reads. The store itself is the
// workforce layer's (WorkspaceMemory); writes to one memory folder are serialised in
// this process and across processes, so parallel tasks lose no record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "executor/memory_records.h"
#include "executor/printer.h"
#include "front/config.h"
#include "vocab/change_set.h"

namespace executor {

// The workspace memory store as the executor reaches it (the workforce
// layer's files and rules). `root` is the project's memory folder; the
// caller holds its lock around Put and SaveCheckpoint.
class WorkspaceMemory {
 public:
  virtual ~WorkspaceMemory() = default;
  // The statements a resumed turn reads.
  virtual base::Result<MemorySections> Context(const std::string& root) = 0;
  virtual MemoryPutResult Put(const std::string& root, const std::vector<MemoryRecord>& records) = 0;
  virtual base::Error SaveCheckpoint(const std::string& root, const MemoryCheckpoint& cp) = 0;
};

// What a turn saw of a delivery on disk.
struct ObservedDelivery {
  std::string verdict;  // the delivery verdict word
  std::string kind;     // the Runtime kind
  std::optional<bool> files_touched;
  std::vector<std::string> paths;  // changed deliverable files

  bool IndependentlyVerified() const { return verdict == "SUCCESS" && files_touched.value_or(false); }
  std::string EvidenceRef() const;
  std::string VerifiedStatement(const std::string& task_id) const;
};

// <project>/.marrowbay; empty for a blank project path.
std::string MemoryFolder(std::string_view project);

// The system text followed by the memory section, when the store holds
// verified facts, decisions or failed attempts; unchanged otherwise.
std::string InjectWorkspaceMemory(WorkspaceMemory& memory, std::string_view project, const std::string& system_text);

void SaveWorkspaceMemory(WorkspaceMemory& memory, const front::Config& cfg, Printer& out, const std::string& task_id,
                         const std::string& status, const std::string& result, const std::string& error,
                         const ObservedDelivery& observed);
void SaveRuntimeSwitchDecision(WorkspaceMemory& memory, const front::Config& cfg, Printer& out, const std::string& task_id,
                               const std::string& kind, const std::string& reason);
void PutWorkspaceMemory(WorkspaceMemory& memory, const front::Config& cfg, Printer& out, const std::vector<MemoryRecord>& records);

void SaveWorkspaceCheckpoint(WorkspaceMemory& memory, const front::Config& cfg, Printer& out, const std::string& task_id,
                             const std::string& reason, std::string_view changes_json);
// The checkpoint file's path, or none when nothing was written.
std::optional<std::string> WriteWorkspaceCheckpoint(WorkspaceMemory& memory, const front::Config& cfg, Printer& out,
                                                    const MemoryCheckpoint& cp);

// Removes the task's checkpoint when it is one of a hand-back (phase
// "recovering"): once the task is done it no longer says where it stands.
// Any other checkpoint stays; failures are ignored.
void ClearRecoveringCheckpoint(const front::Config& cfg, const std::string& task_id);

// A result post kept in the checkpoint of its task (phase
// "report_undelivered", key "undelivered_result") until it reaches the
// gateway.
struct KeptResult {
  std::string task_id;
  base::Json body;
};
// The kept results of the workspace folder `project`, by task id; files
// that cannot be read, or are not named for their task, are passed over.
std::vector<KeptResult> KeptResults(const std::string& project);
// The kept result went its way: `delivered` removes its checkpoint (the
// gateway has the conclusion); otherwise the result leaves the checkpoint,
// which stays for the task's next run to read. Only a checkpoint that still
// keeps this very result is touched.
void SettleKeptResult(const std::string& project, const KeptResult& kept, bool delivered);

// A plain checkpoint writer for a store without rules of its own: <root>/checkpoints/<task id>.json written whole
// (temp + replace, 0600). Refuses a root or checkpoints folder that is a
// symbolic link or not a folder, and a task id that is not a safe name.
base::Error WriteCheckpointFile(const std::string& root, const MemoryCheckpoint& cp);
std::string CheckpointFilePath(const std::string& root, const std::string& task_id);

// The paths of a change set's files, in order; empty for no set, a set
// without files or bytes that are not a change set.
std::vector<std::string> ChangedPathsRaw(std::string_view changes_json);
std::vector<std::string> ChangedPaths(const vocab::ChangeSet* changes);

}  // namespace executor
