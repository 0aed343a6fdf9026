// Whether a Runtime kind really writes and runs commands through the
// built-in tool server: verdicts per kind and tier, their memory cache
// (one per program, built by main) and the cache file
// tool_channel_probe.json, freshness, the
// probe budget, the read-only queries of the scheduler and the notes of a
// real run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"

namespace toolchannel {

inline constexpr char kCapable[] = "CAPABLE";
inline constexpr char kUnproven[] = "UNPROVEN";
inline constexpr char kIncompatible[] = "TOOL_CHANNEL_INCOMPATIBLE";
inline constexpr char kDefect[] = "MARROWBAY_TOOL_CHANNEL_DEFECT";

// Higher is worse; a state outside the four ranks 0.
int StateRank(std::string_view state);

struct ToolChannelVerdict {
  std::string kind;
  std::string version;
  std::string tier;  // "write", "exec" or empty
  std::string state;
  std::vector<std::string> tools;
  std::string stage;  // registration, runtime, run, exec_gate_unavailable or empty
  std::string why;
  base::Time at;
  std::chrono::nanoseconds spent{0};

  bool OK() const { return state != kIncompatible && state != kDefect; }
  bool Proven() const { return state == kCapable; }
  bool MarrowBayDefect() const { return state == kDefect; }
};

// The stored form (keys in field order, tools left out when empty, at in
// RFC 3339 with the local offset, spent in nanoseconds).
base::Json VerdictToJson(const ToolChannelVerdict& v);
// Null when the value is not a verdict record of ours (wrong types, an
// unknown state, an unreadable time).
std::optional<ToolChannelVerdict> VerdictFromJson(const base::Json& j);

// Whether `v` may still be used for a Runtime of `version` (empty: any) at
// `now`: CAPABLE for 7 days, TOOL_CHANNEL_INCOMPATIBLE for 6 hours, other
// states for 20 minutes; versions must match when both are known.
bool ToolChannelFresh(const ToolChannelVerdict& v, std::string_view version, const base::Time& now);

// "write" when granted, then "exec" when granted.
std::vector<std::string> ToolChannelTiersFor(const std::map<std::string, bool, std::less<>>& granted);
// The worst of a list (ties keep the earlier); with two or more the Why
// starts with the per-tier states.
ToolChannelVerdict ToolChannelWorst(const std::vector<ToolChannelVerdict>& verdicts);

// "（<stage> 级探针）" and the stage named by a switch reason.
std::string ToolChannelStageTag(std::string_view stage);
std::string ToolChannelSwitchStageOf(std::string_view reason);

// The running program file as "path|size|mtime-ns" ("unknown" when its path
// cannot be found, the path alone when it cannot be examined). Read once per
// process: the code that runs does not change under a running process.
std::string SelfBinaryIdentity();
// kind|tier|first 16 hex digits of SHA-256(kind NUL identity NUL fingerprint NUL tier).
std::string ToolChannelCacheKeyWith(std::string_view kind, std::string_view identity, std::string_view fingerprint,
                                    std::string_view tier);
std::string ToolChannelCacheKey(std::string_view kind, std::string_view fingerprint, std::string_view tier);

// How a kind is given the tool server: the registration arguments joined by
// blanks, "|env:" and the sorted names of its environment overlay; "none"
// for a kind without registry row or adapter, "unsupported" when it cannot
// carry the tool server. Worked out in memory: registrations that would make
// homes or overlays on disk answer with placeholders while it runs, and the
// answer is remembered per kind for a minute.
std::string McpMechanismFingerprint(std::string_view kind);
void ForgetMechanismFingerprints();  // tests, and after a lasting registration changed

// The cache of one program: memory table, probes in flight and the probe
// budget under one lock, and the cache file. The program makes one and
// passes it to everything that reads or notes verdicts.
class ToolChannelCache {
 public:
  using Clock = std::function<base::Time()>;
  struct Options {
    // The file; none: <config root>/tool_channel_probe.json, empty: memory
    // only.
    std::optional<std::string> path;
    Clock clock;  // of the queries; empty: the system clock
  };
  ToolChannelCache() : ToolChannelCache(Options{}) {}
  explicit ToolChannelCache(Options options);

  // <config root>/tool_channel_probe.json; empty without a root.
  std::string Path() const;
  base::Time Now() const;

  // Memory first (fresh or not), then the file; a file row is checked
  // against its key before it is believed, and copied into memory.
  std::pair<ToolChannelVerdict, bool> Load(const std::string& key);
  // Into memory, then into the file: read, merged, written whole under the
  // file's lock; errors are ignored.
  void Store(const std::string& key, const ToolChannelVerdict& v);
  // Drops a memory row (start-up hygiene pruned it from the file).
  void Evict(const std::string& key);

  // At most 6 Runtime-stage probes in any hour; true counts one.
  bool BudgetLeft(const base::Time& now);

  // Single flight: the fresh memory row of `key`, else waits while another
  // probe of the key runs; when nothing usable is there, marks the key in
  // flight and returns false (the caller probes, then calls Done).
  std::pair<ToolChannelVerdict, bool> FreshOrEnter(const std::string& key, std::string_view version);
  void Done(const std::string& key);

 private:
  std::string PathLocked() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ToolChannelVerdict> memory_;
  std::set<std::string> in_flight_;
  std::vector<base::Time> budget_;
  const std::optional<std::string> path_override_;
  const Clock clock_;
};

// The rows of a cache file that can be believed: a JSON object of verdict
// records, each under a key made of its own kind and tier. Null for content
// that is not such an object at all.
std::optional<std::map<std::string, ToolChannelVerdict>> ParseToolChannelCacheFile(std::string_view content);
// The file content: sorted keys, two-space indentation, no final newline.
std::string EncodeToolChannelCacheFile(const std::map<std::string, ToolChannelVerdict>& rows);

using Granted = std::map<std::string, bool, std::less<>>;

// Cache-only verdict of a kind for the granted tiers; never probes or writes.
ToolChannelVerdict ToolChannelCached(ToolChannelCache& cache, std::string_view kind, const Granted& granted);

struct ToolChannelPartition {
  std::vector<std::string> capable, unproven, incompatible, defect;
  std::map<std::string, std::string> why;
};
ToolChannelPartition PartitionByToolChannelProbe(ToolChannelCache& cache, const std::vector<std::string>& kinds,
                                                 const Granted& granted);

// A fresh CAPABLE newer than `since` for write or exec, with its note; a
// fresh incompatible or defect row of either tier answers false at once.
std::pair<bool, std::string> ToolChannelProvenSince(ToolChannelCache& cache, std::string_view kind,
                                                   const base::Time& since);

// Verdicts of a real run: the Runtime left the channel aside, or used it.
void NoteToolChannelDropped(ToolChannelCache& cache, std::string_view kind, std::string_view version,
                            const Granted& granted, std::string_view why);
void NoteToolChannelUsed(ToolChannelCache& cache, std::string_view kind, std::string_view version,
                         const std::vector<std::string>& tiers, std::string_view why);

}  // namespace toolchannel
