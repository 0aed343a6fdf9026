/*
 * Remembers, per Runtime kind and tier, whether the tool channel works, and answers queries from
 * that memory. A cache key is made from the kind, the running binary, the kind's registration
 * fingerprint and the tier, so a change in one of them leads to a different row and the old one is
 * no longer found. Real runs write through Store into memory and the shared file; queries go
 * through Load, drop stale rows and reduce the tiers to the worst verdict. FreshOrEnter and Done
 * bracket a probe so that one runs per key at a time. The cache's mutex guards its tables but is
 * not held while the file is read or written.
 */
#include "toolchannel/verdicts.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/hash.h"
#include "base/unicode.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "runtimes/registry.h"
#include "toolchannel/registration.h"
#include "vocab/config_roots.h"
#include "vocab/text_util.h"

namespace toolchannel {

namespace text = vocab::text;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCacheFileBytes = 4 << 20;

// Cache keys use this folded form, so " Foo " and "foo" share one row.
std::string FoldKind(std::string_view kind) { return base::ToLower(text::TrimSpace(kind)); }

// Gives, for example, "write=CAPABLE / exec=UNPROVEN".
std::string JoinTiers(const std::vector<ToolChannelVerdict>& vs) {
  std::string out;
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i) out += " / ";
    out += vs[i].tier + "=" + vs[i].state;
  }
  return out;
}

// Leaves version, stage, tools, time and duration at their defaults; NoteRun fills in what a
// stored row needs.
ToolChannelVerdict Simple(std::string kind, std::string tier, std::string state, std::string why) {
  ToolChannelVerdict v;
  v.kind = std::move(kind);
  v.tier = std::move(tier);
  v.state = std::move(state);
  v.why = std::move(why);
  return v;
}

}  // namespace

int StateRank(std::string_view state) {
  if (state == kUnproven) return 1;
  if (state == kIncompatible) return 2;
  if (state == kDefect) return 3;
  // CAPABLE also ends up here, so one tier in another known state is enough to outrank it in
  // ToolChannelWorst.
  return 0;
}

base::Json VerdictToJson(const ToolChannelVerdict& v) {
  base::Json j = base::Json::object();
  j["kind"] = v.kind;
  j["version"] = v.version;
  j["tier"] = v.tier;
  j["state"] = v.state;
  if (!v.tools.empty()) j["tools"] = v.tools;
  j["stage"] = v.stage;
  j["why"] = v.why;
  j["at"] = base::FormatRFC3339Nano(v.at);
  j["spent"] = static_cast<long long>(v.spent.count());
  return j;
}

// A missing or null field keeps its default, while a field of the wrong type rejects the whole
// record. The state is the exception: left out, it stays empty, matches none of the four and the
// record is rejected.
std::optional<ToolChannelVerdict> VerdictFromJson(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  ToolChannelVerdict v;
  auto str = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  std::string at;
  if (!str("kind", &v.kind) || !str("version", &v.version) || !str("tier", &v.tier) || !str("state", &v.state) ||
      !str("stage", &v.stage) || !str("why", &v.why) || !str("at", &at)) {
    return std::nullopt;
  }
  if (v.state != kCapable && v.state != kUnproven && v.state != kIncompatible && v.state != kDefect) {
    return std::nullopt;
  }
  if (auto it = j.find("tools"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& t : *it) {
      if (!t.is_string()) return std::nullopt;
      v.tools.push_back(t.get<std::string>());
    }
  }
  if (!at.empty()) {
    auto t = base::ParseRFC3339(at);
    if (!t.ok()) return std::nullopt;
    v.at = *t;
  }
  if (auto it = j.find("spent"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    v.spent = std::chrono::nanoseconds(it->get<long long>());
  }
  return v;
}

// The window is half open: a TOOL_CHANNEL_INCOMPATIBLE verdict is usable at 21599 seconds and
// stale at 21600. Age is checked before the version, so a matching version does not revive an old
// verdict.
bool ToolChannelFresh(const ToolChannelVerdict& v, std::string_view version, const base::Time& now) {
  std::chrono::seconds window{1200};
  if (v.state == kCapable) window = std::chrono::seconds(604800);
  if (v.state == kIncompatible) window = std::chrono::seconds(21600);
  if (now.Sub(v.at) >= window) return false;
  if (version.empty() || v.version.empty()) return true;
  return v.version == version;
}

// A tier that is absent and one mapped to false count the same. The fixed order matters to
// ToolChannelWorst, where "write" wins a tie with "exec".
std::vector<std::string> ToolChannelTiersFor(const Granted& granted) {
  std::vector<std::string> tiers;
  for (const char* t : {"write", "exec"}) {
    auto it = granted.find(t);
    if (it != granted.end() && it->second) tiers.emplace_back(t);
  }
  return tiers;
}

ToolChannelVerdict ToolChannelWorst(const std::vector<ToolChannelVerdict>& verdicts) {
  if (verdicts.empty()) return Simple("", "", kUnproven, "这一趟不需要受控通道");
  std::size_t pick = 0;
  for (std::size_t i = 1; i < verdicts.size(); ++i) {
    // Strictly greater, so that the earlier verdict survives a tie.
    if (StateRank(verdicts[i].state) > StateRank(verdicts[pick].state)) pick = i;
  }
  ToolChannelVerdict out = verdicts[pick];
  // Only the returned copy gets the prefix. With write=CAPABLE and exec=UNPROVEN the exec verdict
  // is picked, and its reason then starts with both states.
  if (verdicts.size() >= 2) out.why = "（逐档：" + JoinTiers(verdicts) + "）" + out.why;
  return out;
}

std::string ToolChannelStageTag(std::string_view stage) { return "（" + std::string(stage) + " 级探针）"; }

// Answers empty unless the reason holds both the incompatibility marker and a known stage tag. If
// several tags occur, the order of this list decides, not their place in the text.
std::string ToolChannelSwitchStageOf(std::string_view reason) {
  if (reason.find("tool_channel_incompatible") == std::string_view::npos) return {};
  for (const char* stage : {"run", "registration", "runtime", "exec_gate_unavailable"}) {
    // The whole tag is searched, brackets included; a bare "run" would also match inside
    // "runtime".
    if (reason.find(ToolChannelStageTag(stage)) != std::string_view::npos) return stage;
  }
  return {};
}

namespace {

// Size and modification time are part of the identity so that a program rebuilt at the same path
// does not reuse verdicts earned by the previous build.
std::string ComputeSelfBinaryIdentity() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok() || exe->empty()) return "unknown";
  auto info = platform::StatPath(*exe);
  if (!info.ok()) return *exe;
  return *exe + "|" + std::to_string(info->size) + "|" + std::to_string(info->mtime_ns);
}

}  // namespace

std::string SelfBinaryIdentity() {
  // A function-local static is initialised once even when several threads arrive together.
  static const std::string id = ComputeSelfBinaryIdentity();
  return id;
}

// Kind and tier stand readable in front of the digest because ParseToolChannelCacheFile compares
// them with the row's own fields. The kind is folded here; the tier is used exactly as given.
std::string ToolChannelCacheKeyWith(std::string_view kind, std::string_view identity, std::string_view fingerprint,
                                    std::string_view tier) {
  const std::string k = FoldKind(kind);
  std::string input = k;
  // The NUL keeps neighbouring fields apart: without it "ab" + "c" and "a" + "bc" would hash
  // alike.
  input.push_back('\0');
  input.append(identity);
  input.push_back('\0');
  input.append(fingerprint);
  input.push_back('\0');
  input.append(tier);
  return k + "|" + std::string(tier) + "|" + base::Sha256Hex(input).substr(0, 16);
}

std::string ToolChannelCacheKey(std::string_view kind, std::string_view fingerprint, std::string_view tier) {
  return ToolChannelCacheKeyWith(kind, SelfBinaryIdentity(), fingerprint, tier);
}

// ---------------------------------------------------------------- fingerprint

namespace {

struct Remembered {
  std::string fingerprint;
  std::chrono::steady_clock::time_point at;
};
// Guards the map returned by Fingerprints(); it is separate from the mutex of a ToolChannelCache.
std::mutex g_fp_mu;
std::map<std::string, Remembered>& Fingerprints() {
  static std::map<std::string, Remembered> m;
  return m;
}
constexpr std::chrono::seconds kFingerprintLife{60};

// Arguments "--a", "x" with variables B and A give "--a x|env:A,B". The fixed "<cfg>" stands in
// for a configuration path, so the result does not depend on where a run keeps its files.
std::string ComputeFingerprint(const std::string& kind) {
  auto row = runtimes::LookupDescriptorByKind(kind);
  if (!row || !row->New) return "none";
  auto adapter = row->New();
  if (!adapter.ok() || !*adapter) return "none";
  runtimes::MCPArgsResult r;
  {
    // The inner block limits the dry registration to the McpArgsFor call; it has ended by the time
    // cleanup runs.
    DryRegistration dry;
    r = McpArgsFor(adapter->get(), "<cfg>", "vantrel", {"tool-server"});
  }
  // Comes before the `carried` check so that an unsupported kind is cleaned up as well.
  if (r.cleanup) r.cleanup();
  if (!r.carried) return "unsupported";
  std::vector<std::string> names;
  // Only names are taken: a changed value leaves the fingerprint, and with it the cached verdicts,
  // as they were.
  for (const auto& [name, value] : r.env) names.push_back(name);
  std::sort(names.begin(), names.end());
  return text::Join(r.args, " ") + "|env:" + text::Join(names, ",");
}

}  // namespace

// The kind is looked up exactly as passed, so callers fold it first, as those below do. The lock
// is released during the computation; two threads may then both compute the same kind, and the
// later one overwrites the entry.
std::string McpMechanismFingerprint(std::string_view kind) {
  const std::string k(kind);
  // A steady clock, so that setting the system time neither prolongs nor cuts the minute. It is
  // read before the computation, whose duration therefore counts towards the entry's age.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(g_fp_mu);
    auto it = Fingerprints().find(k);
    if (it != Fingerprints().end() && now - it->second.at < kFingerprintLife) return it->second.fingerprint;
  }
  std::string fp = ComputeFingerprint(k);
  std::lock_guard lock(g_fp_mu);
  Fingerprints()[k] = {fp, now};
  return fp;
}

void ForgetMechanismFingerprints() {
  std::lock_guard lock(g_fp_mu);
  Fingerprints().clear();
}

// ---------------------------------------------------------------- cache file

std::optional<std::map<std::string, ToolChannelVerdict>> ParseToolChannelCacheFile(std::string_view content) {
  auto parsed = base::ParseJson(content);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  std::map<std::string, ToolChannelVerdict> rows;
  for (const auto& [key, value] : parsed->items()) {
    auto v = VerdictFromJson(value);
    // One bad record costs only itself; the other rows are still returned.
    if (!v) continue;
    // A row is believed only under the key its own kind and tier make.
    const std::string prefix = FoldKind(v->kind) + "|" + v->tier + "|";
    // For kind "foo" and tier "write" the prefix "foo|write|" has 10 characters, so the key must
    // have 26. The digest is not recomputed, which lets rows of other binaries stay in the file.
    if (v->kind.empty() || key.size() != prefix.size() + 16 || key.compare(0, prefix.size(), prefix) != 0) continue;
    rows[key] = std::move(*v);
  }
  return rows;
}

std::string EncodeToolChannelCacheFile(const std::map<std::string, ToolChannelVerdict>& rows) {
  base::Json j = base::Json::object();
  for (const auto& [key, v] : rows) j[key] = VerdictToJson(v);  // std::map: ascending key order
  return base::WriteJsonIndent(j);
}

namespace {

// The file is believed only when it is a regular file of this user, not a
// link, and of a sane size.
std::optional<std::string> ReadOwnCacheFile(const std::string& path) {
  auto info = platform::StatPath(path, platform::Follow::kNoLinks);
  if (!info.ok()) return std::nullopt;
  if (info->kind != platform::EntryKind::kFile || info->owner != platform::CurrentUserId() ||
      static_cast<std::size_t>(info->size) > kMaxCacheFileBytes) {
    return std::nullopt;
  }
  // The limit is passed again because the file can grow between the size check and the read.
  auto data = platform::ReadStateFile(path, kMaxCacheFileBytes);
  if (!data.ok()) return std::nullopt;
  return std::move(*data);
}

}  // namespace

// ---------------------------------------------------------------- cache

ToolChannelCache::ToolChannelCache(Options options)
    : path_override_(std::move(options.path)),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return base::Time::Now(); })) {}

// Callers hold mu_. An override wins even when it is empty, which means memory only; an empty
// result makes Load and Store skip the file.
std::string ToolChannelCache::PathLocked() const {
  if (path_override_) return *path_override_;
  const std::string root(text::TrimSpace(vocab::MarrowBayConfigRoot()));
  if (root.empty()) return {};
  return (fs::path(root) / "tool_channel_probe.json").string();
}

// mu_ is not recursive, so code that already holds it must call PathLocked instead.
std::string ToolChannelCache::Path() const {
  std::lock_guard lock(mu_);
  return PathLocked();
}

base::Time ToolChannelCache::Now() const { return clock_(); }

// The flag is false alike for no path, an unreadable file and a missing row. Age is not judged
// here: callers must put the verdict through ToolChannelFresh.
std::pair<ToolChannelVerdict, bool> ToolChannelCache::Load(const std::string& key) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (auto it = memory_.find(key); it != memory_.end()) return {it->second, true};
    path = PathLocked();
  }
  if (path.empty()) return {{}, false};
  auto data = ReadOwnCacheFile(path);
  if (!data) return {{}, false};
  auto rows = ParseToolChannelCacheFile(*data);
  if (!rows) return {{}, false};
  auto it = rows->find(key);
  if (it == rows->end()) return {{}, false};
  std::lock_guard lock(mu_);
  memory_[key] = it->second;
  return {it->second, true};
}

void ToolChannelCache::Store(const std::string& key, const ToolChannelVerdict& v) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    // Memory comes first, so the verdict counts in this process even if a later file step gives
    // up.
    memory_[key] = v;
    path = PathLocked();
  }
  if (path.empty()) return;
  const fs::path p(path);
  if (platform::MkdirAll(p.parent_path().string(), 0700)) return;
  // Held from the read to the write, so that two processes storing at once do not lose each
  // other's rows. The lock is a sibling file, ".tool_channel_probe.json.lock" for the default
  // name, because the data file itself gets replaced.
  platform::FileLock file_lock((p.parent_path() / ("." + p.filename().string() + ".lock")).string());
  if (file_lock.error()) return;
  std::map<std::string, ToolChannelVerdict> rows;
  // If the file cannot be read or parsed, the map stays empty and the new file holds just this
  // row. Rows the parser skipped are not written back either.
  if (auto data = ReadOwnCacheFile(path)) {
    if (auto parsed = ParseToolChannelCacheFile(*data)) rows = std::move(*parsed);
  }
  rows[key] = v;
  (void)platform::WriteFileAtomic(path, EncodeToolChannelCacheFile(rows), 0600);
}

// Touches memory alone: a row still in the file comes back with the next Load.
void ToolChannelCache::Evict(const std::string& key) {
  std::lock_guard lock(mu_);
  memory_.erase(key);
}

bool ToolChannelCache::BudgetLeft(const base::Time& now) {
  std::lock_guard lock(mu_);
  // A sliding hour: with probes at 10:00, 10:10 and so on to 10:50, a seventh at 10:55 is refused,
  // and one at 11:00 passes because the first has just dropped out. Refused calls are not
  // recorded.
  std::erase_if(budget_, [&](const base::Time& t) { return now.Sub(t) >= std::chrono::hours(1); });
  if (budget_.size() >= 6) return false;
  budget_.push_back(now);
  return true;
}

// Looks at memory only, not at the file. The caller that gets false has to Store its verdict
// before Done, or the waiters find nothing, and has to reach Done on every path, or they wait
// forever.
std::pair<ToolChannelVerdict, bool> ToolChannelCache::FreshOrEnter(const std::string& key, std::string_view version) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto it = memory_.find(key); it != memory_.end() && ToolChannelFresh(it->second, version, clock_())) {
      return {it->second, true};
    }
    // If the finished probe left no usable row, the first waiter to wake leaves the loop and
    // probes itself; the others see its mark and wait again.
    if (!in_flight_.count(key)) break;
    cv_.wait(lock);
  }
  // Set under the same lock as the check above, so two callers cannot both claim the key.
  in_flight_.insert(key);
  return {{}, false};
}

void ToolChannelCache::Done(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    in_flight_.erase(key);
  }
  // Waiters for all keys share one condition variable, so each must wake and check its own key.
  // The lock is already released, which spares them from blocking on it at once.
  cv_.notify_all();
}

// ---------------------------------------------------------------- queries

ToolChannelVerdict ToolChannelCached(ToolChannelCache& cache, std::string_view kind, const Granted& granted) {
  const std::vector<std::string> tiers = ToolChannelTiersFor(granted);
  if (tiers.empty()) return Simple(std::string(kind), "", kUnproven, "这一趟不需要受控通道");
  const std::string fp = McpMechanismFingerprint(FoldKind(kind));
  const base::Time now = cache.Now();
  std::vector<ToolChannelVerdict> vs;
  for (const auto& tier : tiers) {
    auto [v, found] = cache.Load(ToolChannelCacheKey(kind, fp, tier));
    // The empty version accepts a verdict for whichever Runtime version; a stale row is treated
    // like a missing one.
    if (found && ToolChannelFresh(v, "", now)) {
      vs.push_back(std::move(v));
    } else {
      vs.push_back(Simple(std::string(kind), tier, kUnproven, "还没验过这一家的「" + tier + "」通道"));
    }
  }
  return ToolChannelWorst(vs);
}

// Within each list the kinds keep their input order. The last branch takes UNPROVEN, which is also
// the answer when no tier is granted.
ToolChannelPartition PartitionByToolChannelProbe(ToolChannelCache& cache, const std::vector<std::string>& kinds,
                                                 const Granted& granted) {
  ToolChannelPartition p;
  for (const auto& kind : kinds) {
    ToolChannelVerdict v = ToolChannelCached(cache, kind, granted);
    p.why[kind] = v.why;
    if (v.state == kCapable) {
      p.capable.push_back(kind);
    } else if (v.state == kIncompatible) {
      p.incompatible.push_back(kind);
    } else if (v.state == kDefect) {
      p.defect.push_back(kind);
    } else {
      p.unproven.push_back(kind);
    }
  }
  return p;
}

// Both tiers are examined before a yes: a capable "write" is discarded if "exec" turns out
// incompatible or defective. When both are proven, the note is that of "exec".
std::pair<bool, std::string> ToolChannelProvenSince(ToolChannelCache& cache, std::string_view kind,
                                                   const base::Time& since) {
  const std::string fp = McpMechanismFingerprint(FoldKind(kind));
  const base::Time now = cache.Now();
  bool proven = false;
  std::string note;
  for (const char* tier : {"write", "exec"}) {
    auto [v, found] = cache.Load(ToolChannelCacheKey(kind, fp, tier));
    if (!found || !ToolChannelFresh(v, "", now)) continue;
    if (v.state == kIncompatible || v.state == kDefect) return {false, ""};
    // Strictly later: a verdict from the very moment of `since` does not count as new proof.
    if (v.state == kCapable && since.Before(v.at)) {
      proven = true;
      note = "「" + std::string(tier) + "」通道在 " + base::FormatLayout(v.at.Local(), "01-02 15:04") + " 重新验过：" +
             v.why;
    }
  }
  return {proven, note};
}

namespace {

void NoteRun(ToolChannelCache& cache, std::string_view kind, std::string_view version,
             const std::vector<std::string>& tiers, const char* state, std::string_view why) {
  const std::string k = FoldKind(kind);
  // ParseToolChannelCacheFile refuses rows without a kind, so none are made.
  if (k.empty() || tiers.empty()) return;
  const std::string fp = McpMechanismFingerprint(k);
  // One time for the whole run, so its tiers go stale together.
  const base::Time now = cache.Now();
  for (const auto& tier : tiers) {
    ToolChannelVerdict v = Simple(k, tier, state, std::string(why));
    v.version = std::string(version);
    v.stage = "run";
    v.at = now;
    cache.Store(ToolChannelCacheKey(k, fp, tier), v);
  }
}

}  // namespace

// Marks each granted tier, as a run that left the channel aside says nothing about one tier alone.
// The new rows replace earlier CAPABLE ones under the same keys.
void NoteToolChannelDropped(ToolChannelCache& cache, std::string_view kind, std::string_view version,
                            const Granted& granted, std::string_view why) {
  NoteRun(cache, kind, version, ToolChannelTiersFor(granted), kIncompatible, why);
}

// Takes the tiers from the caller rather than from the grants, so a tier not named keeps its
// earlier verdict.
void NoteToolChannelUsed(ToolChannelCache& cache, std::string_view kind, std::string_view version,
                         const std::vector<std::string>& tiers, std::string_view why) {
  NoteRun(cache, kind, version, tiers, kCapable, why);
}

}  // namespace toolchannel
