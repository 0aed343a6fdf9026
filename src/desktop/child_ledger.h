// The executors this console started. Each is recorded in
// desktop_children.json under the configuration root with the start
// identity of its process, so that a later request or a later run of the
// console can find it and stop it, and so that a pid reused by an unrelated
// program is never taken for it. Their output and the console's own
// run-control lines go to console_agent.log.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "desktop/failure.h"
#include "platform/process.h"

namespace desktop {

// One started executor.
struct ChildRecord {
  std::int64_t pid = 0;
  std::string exe;        // the program that was started
  std::string workspace;  // the configuration's workspace at start, as read
  std::string kind;       // the control kind (ControlKind)
  std::string ident;      // platform::ProcessStartIdentity at start
};

// The children started by this process, with the handle of each.
class ChildTable {
 public:
  void Add(ChildRecord record, std::shared_ptr<platform::Process> process);
  void Remove(std::int64_t pid);
  std::shared_ptr<platform::Process> Process(std::int64_t pid) const;
  std::vector<ChildRecord> Records() const;

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, std::pair<ChildRecord, std::shared_ptr<platform::Process>>> children_;
};

// A row of the ledger file as read: pid (a JSON number, else 0), the start
// identity, workspace, kind and startedAt (texts, else ""), and the whole
// object, written back as read.
struct LedgerRow {
  std::int64_t pid = 0;
  std::string ident, workspace, kind, started_at;
  base::Json object;
};

// Whether a row's process still runs: pid above 1, not this process, and
// the recorded start identity matches (a row without one never does).
bool RowAlive(const LedgerRow& row);

class ChildLedger {
 public:
  // `config_root` "" means no ledger can be kept. `table` supplies the live
  // children of this process when an unreadable ledger is started anew.
  ChildLedger(std::string config_root, const ChildTable& table);

  std::string Path() const;
  std::string LogPath() const;
  // Guards every load-change-save within this process.
  std::mutex& mu() const { return mu_; }

  // Callers hold mu(). A missing or blank file reads as empty. A file that
  // cannot be read or is not a JSON array of objects is moved aside (to
  // "<path>.unreadable-<UTC stamp>", kept for inspection) and a new ledger
  // is started with this process's live children; false only when that
  // fails too.
  bool Load(std::vector<LedgerRow>* rows) const;
  // Callers hold mu(). Written to a temporary file and moved into place
  // (mode 0600): a crash never leaves half a ledger.
  base::Error Save(const std::vector<LedgerRow>& rows) const;

  // Replaces any row of the pid by a new last row. "agent_spawn_failed"
  // ("ledger unreadable: <path>") when the ledger cannot be had.
  Failure Record(const ChildRecord& child) const;
  // Drops the rows of the pid (the file is rewritten whatever matched).
  void Forget(std::int64_t pid) const;
  // Drops the rows whose process is gone or is no longer the recorded one;
  // saves only when something was dropped.
  void PruneDead() const;
  // The rows as they are now (an unreadable ledger gives none).
  std::vector<LedgerRow> Snapshot() const;

  // Appends "<UTC RFC 3339> <message>\n" to console_agent.log; dropped
  // silently when the file cannot be opened.
  void AppendLog(const std::string& message) const;

 private:
  LedgerRow RowOf(const ChildRecord& child) const;

  std::string root_;
  const ChildTable& table_;
  mutable std::mutex mu_;
};

// The last `n` bytes of a file ("" when it cannot be read).
std::string TailOfFile(const std::string& path, std::size_t n);

// Stops the tree of `pid`, which must still be the recorded process:
// politely, then after `grace` by force, then waits up to 2 s. A child of
// this process is stopped through its own handle. Nothing happens for a pid
// below 2, this process, or a process whose start identity differs.
void TerminateTree(const ChildTable& table, std::int64_t pid, const std::string& ident,
                   std::chrono::milliseconds grace);

}  // namespace desktop
