// The workspace memory on disk: four JSON files split by record type in the
// workspace's `.marrowbay` folder, and one checkpoint file per task under
// `checkpoints`. Reads and writes never follow links planted in that folder;
// every file is replaced whole. A record that carries a credential is never
// written, and one found on disk is set aside at load (never framed into a
// prompt) and moved out of the files, with the old file kept as `.lost`.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "workforce/memory_store.h"

namespace workforce {

inline constexpr char kVerifiedFactsFile[] = "verified-facts.json";
inline constexpr char kDecisionsFile[] = "decisions.json";
inline constexpr char kFailedAttemptsFile[] = "failed-attempts.json";
inline constexpr char kMemoryRecordsFile[] = "memory-records.json";
inline constexpr char kCheckpointsDir[] = "checkpoints";
// The lock file of the folder's load-change-save sequences.
inline constexpr char kMemoryLockFile[] = ".memory.lock";

inline constexpr char kErrSecretInMemory[] = "secret_in_memory";
inline constexpr char kErrMemoryIncomplete[] = "memory_incomplete";

// One record of a memory file that loading kept out of the store.
struct SetAsideRecord {
  std::string file;
  std::string id;  // "#<position>" when the record has none
  std::string reason;
};

// What a load saw besides the records.
struct MemoryLoadNotes {
  // Records kept out of the store (credentials, undecodable records).
  std::vector<SetAsideRecord> set_aside;
  // Files whose next write would drop something they hold (set-aside
  // records, an id repeated, invalid UTF-8): kept as "<file>.lost" first.
  std::set<std::string> keep_before_write;
  // Some file could not be read at all: the store is partial.
  bool incomplete = false;
};

struct MemoryLoad {
  MemoryStore store;
  MemoryLoadNotes notes;
  // Set when some file could not be read: the store holds only part of the
  // memory and must not be saved over the files.
  base::Error error;
};

// A per-task resume record (not the gateway's resume checkpoint).
using Checkpoint = vocab::MemoryCheckpoint;

base::Json ToJson(const MemoryRecord& r);
// Decodes one record; an error names the first field of the wrong type.
base::Error FromJson(const base::Json& j, MemoryRecord* out);
base::Json ToJson(const Checkpoint& c);

// How many records a memory file's bytes hold (0 when they do not decode).
int CountRecordsIn(std::string_view bytes);

struct FileRepositoryOptions {
  std::ostream* notices = nullptr;  // standard error when null
  std::chrono::milliseconds lock_wait{30000};
  // A memory file larger than this is not read (the store is then partial).
  size_t max_file_bytes = 64u << 20;
};

class FileRepository {
 public:
  // `dir` is the memory folder: the workspace folder joined with ".marrowbay".
  explicit FileRepository(std::string dir, FileRepositoryOptions opts = {});

  const std::string& dir() const { return dir_; }

  // Reads the four files into a new store. A missing folder or file is
  // empty memory; a file that cannot be read is skipped and named in the
  // error; records that carry a credential or do not decode are set aside.
  MemoryLoad Load() const;
  // Writes the whole store into the four files; refuses a store holding a
  // credential (no file changes then). With the notes of the load the store
  // came from: refuses a partial load, and keeps the files named there as
  // "<file>.lost" before rewriting them (done once: they are taken off).
  base::Error Save(const MemoryStore& store, MemoryLoadNotes* notes = nullptr) const;
  base::Error SaveCheckpoint(Checkpoint cp) const;

  // Load, change, save under the folder's lock (threads of this process and
  // other processes): parallel sequences lose no record. `change` returns
  // whether to save. A partial load ends the sequence with its error before
  // `change` runs.
  base::Error Update(const std::function<bool(MemoryStore&)>& change) const;

 private:
  std::string dir_;
  FileRepositoryOptions opts_;
};

}  // namespace workforce
