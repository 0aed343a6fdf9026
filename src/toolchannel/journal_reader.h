// The executor's side of one run's tool journal: creates the journal file
// before the run, reads what the tool server appended while the run goes on,
// and checks the background services it started when the run is over.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "enforce/gate_files.h"
#include "toolchannel/journal.h"
#include "toolchannel/journal_tail.h"

namespace toolchannel {

class ToolJournal {
 public:
  ToolJournal() = default;
  ToolJournal(const ToolJournal&) = delete;
  ToolJournal& operator=(const ToolJournal&) = delete;
  ~ToolJournal() = default;  // the folder stays until Close()

  // The journal folder and file; empty when they could not be made.
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }
  // Why the journal could not be made; empty otherwise.
  const std::string& Reason() const { return reason_; }

  // The entries appended since the previous call, in file order. A line
  // still being written is left for the next call.
  std::vector<ToolJournalEntry> Drain();
  // The same handed to `each` one at a time, decoded into one entry that is
  // reused for the next line (nothing is kept per entry). `each` runs under
  // the journal's lock and must not call back into it. Returns how many
  // entries there were.
  std::size_t DrainEach(const std::function<void(const ToolJournalEntry&)>& each);
  int64_t Lines();
  // "write" and "exec", in this order, as far as the drained lines show
  // them used (a refused write counts: the channel was called).
  std::vector<std::string> Tiers();
  // The refused lines drained so far as exec-guard journal entries.
  std::vector<enforce::GateEntry> DeniedAsGateEntries();
  // Checks the services started by the lines drained so far: appends a
  // service_kept line for each and returns {still running, gone}. A service
  // the executor recorded (in `records_dir`, KeptServicesDir of the
  // configuration root by default) runs only while its pid names the very
  // process that was started; another one is judged by its pid alone.
  std::pair<std::vector<ToolJournalEntry>, std::vector<ToolJournalEntry>> KeepServices();
  std::pair<std::vector<ToolJournalEntry>, std::vector<ToolJournalEntry>> KeepServices(
      const std::string& records_dir);
  // Removes the folder and everything in it.
  void Close();

 private:
  friend std::unique_ptr<ToolJournal> NewToolJournalIn(const std::string& gate_root);
  std::string dir_, path_, reason_;
  std::mutex mu_;
  int64_t offset_ = 0;
  int64_t lines_ = 0;
  bool used_write_ = false, used_exec_ = false;
  // The drained entries again, read from the file: the refused calls and
  // the started services are looked up there when asked for, instead of
  // being kept in memory through the run.
  void ReadDrainedAgain(const std::function<void(const ToolJournalEntry&)>& each);
  JournalTail tail_;
  // Blocks without a line feed that a drain passed over, [from, to).
  std::vector<std::pair<int64_t, int64_t>> skipped_;
};

// Creates `tj-XXXXXX/tool.jsonl` (0600) under the gate root (made 0700 when
// missing). Always returns a journal; Reason() says why it has no path.
std::unique_ptr<ToolJournal> NewToolJournal(const std::string& task_id);
std::unique_ptr<ToolJournal> NewToolJournalIn(const std::string& gate_root);

// "write" for write and edit, "exec" for exec, else "".
std::string JournalToolTier(std::string_view tool);

}  // namespace toolchannel
