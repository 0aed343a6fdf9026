// The activity collector of one run of a Runtime on a task: the one object
// through which the executor feeds the run's observations (output lines,
// journal entries, watcher ticks, change sets, the final check) into the
// activity list, and from which it reads the run's evidence afterwards.
//
// Calling order: construct, SeedPriorAttemptWrites; while the Runtime runs,
// ObserveLine for each output line (one thread), and every 5 s
// NoteToolJournal, NoteExecGate, PollFS, ActorWrites and NoteDiff (one
// thread); after the Runtime exits the last journal entries, the counters,
// NoteDiff of the final set and VerifyDiff; Close last.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "changes/activity_sink.h"
#include "changes/fs_watcher.h"
#include "changes/stream_reader.h"
#include "changes/task_baseline.h"
#include "enforce/gate_files.h"
#include "toolchannel/journal.h"
#include "toolchannel/journal_reader.h"
#include "vocab/scope.h"

namespace gateway {
class Client;
}

namespace changes {

struct CollectorOptions {
  SinkOptions sink;
  // The task's scope: outside the workspace, the content of files a
  // Runtime's stream names is read only inside declared system trees.
  std::optional<vocab::Scope> scope;
  // Credential folders, never read (the credential deny roots when unset).
  std::function<bool(const std::string& path)> credential_root;
  // Whether another command ran in the same folder meanwhile.
  std::function<bool()> overlapped;
  // The watcher's full scan (ArtifactScanDir when unset).
  FsActivityWatcher::FullScanFn scan;
  // A table of the whole folder already taken, which the watcher's next
  // look reads instead of scanning (see FsActivityWatcher::given_scan).
  FsActivityWatcher::GivenScanFn given_scan;
  // That table held side by side with the watcher's base, when there is
  // such a comparison (see FsActivityWatcher::given_compared).
  FsActivityWatcher::GivenComparedFn given_compared;
  // Largest file read for a patch's diff.
  int64_t max_read = 16 << 20;
};

struct VerifyOutcomes {
  int64_t failed = 0;
  int64_t ok = 0;
  std::string first_failure;
};

class ActivityCollector {
 public:
  ActivityCollector(PostFn post, std::string task_id, int attempt, std::string dir,
                    std::optional<StampTable> start_stamps, std::string_view runtime_kind, TaskBaseline base,
                    CollectorOptions opts = {});
  // The start stamps shared with the caller (read, never copied).
  ActivityCollector(PostFn post, std::string task_id, int attempt, std::string dir,
                    std::shared_ptr<const StampTable> start_stamps, std::string_view runtime_kind, TaskBaseline base,
                    CollectorOptions opts = {});
  ~ActivityCollector();

  void ObserveLine(std::string_view line);
  void PollFS();
  void NoteToolJournal(const std::vector<toolchannel::ToolJournalEntry>& lines);
  // The same for the entries the journal gained since it was last drained,
  // taken one at a time (no list of entries is built).
  void NoteToolJournal(toolchannel::ToolJournal& journal);
  void NoteExecGate(const std::vector<enforce::GateEntry>& lines);
  void NoteDiff(const vocab::ChangeSet* cs);
  void VerifyDiff(std::string_view mismatch);
  void Close();

  int64_t ToolCalls() const;
  int64_t ToolCallsFailed() const;
  std::string ToolCallsFailedWhy() const;
  int64_t ProcessExecs() const;
  VerifyOutcomes Verify() const;
  // The paths the Runtime's tool calls wrote, and whether that list is
  // complete (its stream reports writes, or the journal showed them).
  std::pair<std::vector<std::string>, bool> ActorWrites() const;
  void SeedTouched(const std::vector<std::string>& paths);

  ActivitySink& sink() { return *sink_; }
  ToolStreamReader& reader() { return reader_; }
  const ToolStreamReader& reader() const { return reader_; }
  FsActivityWatcher& watcher() { return *watcher_; }

 private:
  std::optional<std::string> ReadForDiff(const std::string& path) const;
  void NoteJournalLine(const toolchannel::ToolJournalEntry& l);

  std::string dir_;
  TaskBaseline base_;
  CollectorOptions opts_;
  std::unique_ptr<ActivitySink> sink_;
  ToolStreamReader reader_;
  std::unique_ptr<FsActivityWatcher> watcher_;
  bool closed_ = false;
};

// Whether tool calls of the run could be seen at all: the Runtime streams,
// and its kind has a stream parser.
bool ToolCallsObservable(bool adapter_streams, const ActivityCollector* c);

// The paths earlier attempts of the task wrote, read from the gateway, and
// a text when some attempts could not be read.
struct PriorWrites {
  std::vector<std::string> paths;
  std::string failure;
};
PriorWrites PriorAttemptWrites(const platform::CancelToken& ctx, gateway::Client* c, const std::string& task_id,
                               int attempts);
// Seeds the collector with the earlier attempts' writes; on a failure text,
// `note(kind, text, detail)` tells the user.
using ProgressNoteFn = std::function<void(std::string_view kind, std::string_view text, std::string_view detail)>;
void SeedPriorAttemptWrites(const platform::CancelToken& ctx, gateway::Client* c, ActivityCollector* col,
                            const ProgressNoteFn& note, const std::string& task_id, int attempts);

}  // namespace changes
