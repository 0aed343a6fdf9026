/*
 * Clears local run-time state that can be rebuilt: unusable probe verdicts, session ids whose home
 * folder is gone, run locks without an owner, and temporary files of dead writers.
 * EnsureLocalRuntimeStateAt runs these passes one after another, and each returns lines of text
 * for what it removed. The lines go into a run record in the stamp file, which is rewritten only
 * when something was removed or the schema or build changed, and are then printed. The session
 * pass also keeps marks of two folders, so that an unchanged, settled state is not walked again.
 * When a pass cannot read or judge something, it generally leaves it alone and reports nothing.
 */
#include "front/local_state.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>

#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "front/identity.h"
#include "front/runlock.h"
#include "platform/liveness.h"
#include "vocab/text_util.h"

namespace front {
namespace {

namespace fs = std::filesystem;
using platform::IsFolder;
using vocab::text::TrimSpace;

// The age test is a strict "less than", so a verdict aged exactly seven days is already too old.
constexpr auto kVerdictMaxAge = std::chrono::hours(24 * 7);
// Measured from the lock file's modification time; a younger lock is skipped before its content is
// even read.
constexpr auto kRunLockMinAge = std::chrono::hours(1);
// Keep these in lower case: the text they are searched in is lowered first.
constexpr std::string_view kFailureNeedles[] = {"context canceled", "context deadline exceeded"};

// A blank root gives an empty path, which callers take as "no root". Joining it anyway would give
// a path relative to the current folder.
std::string Under(std::string_view root, std::string_view name) {
  std::string_view r = TrimSpace(root);
  if (r.empty()) return {};
  return (fs::path(std::string(r)) / std::string(name)).string();
}

base::Json EncodeRun(const LocalStateRun& r) {
  base::JsonOut out;
  out.Str("at", base::FormatRFC3339Nano(r.at));
  out.Int("from_schema", r.from_schema);
  out.Str("from_build", r.from_build, true);
  out.Int("to_schema", r.to_schema);
  out.Str("to_build", r.to_build);
  out.StrList("actions", r.actions, true);
  return out.take();
}

// A missing or null key leaves *out as it was, so a fresh record keeps its zero time. A value that
// is not a string, or does not parse, is recorded as a type error, which the caller finds in
// in.error().
void DecodeTime(base::JsonIn& in, std::string_view key, base::Time* out) {
  const base::Json* v = in.Find(key);
  if (v == nullptr || v->is_null()) return;
  if (v->is_string()) {
    if (auto t = base::ParseRFC3339(v->get<std::string>()); t.ok()) {
      *out = *t;
      return;
    }
  }
  in.TypeError(key, *v, "time.Time");
}

void DecodeRun(base::JsonIn& in, LocalStateRun* r) {
  DecodeTime(in, "at", &r->at);
  in.Int("from_schema", &r->from_schema);
  in.Str("from_build", &r->from_build);
  in.Int("to_schema", &r->to_schema);
  in.Str("to_build", &r->to_build);
  in.StrList("actions", &r->actions);
}

// A verdict of the tool-channel cache, as far as the hygiene reads it.
struct CachedVerdict {
  std::string kind, tier, state, why;
  // Stays zero when the row has no time, and such a row is judged unusable.
  base::Time at;
};

void DecodeVerdict(base::JsonIn& in, CachedVerdict* v) {
  in.Str("kind", &v->kind);
  in.Str("tier", &v->tier);
  in.Str("state", &v->state);
  in.Str("why", &v->why);
  DecodeTime(in, "at", &v->at);
}

// Folder iteration has no defined order; sorting keeps the reported lines the same from run to
// run.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

std::string LocalStateStampPath(std::string_view root) { return Under(root, "local_state.json"); }

// Whatever goes wrong (no path, unreadable file, bad JSON, a wrong type) gives a default stamp.
// Its empty build never equals a current build string, which has at least its two bars, so the
// caller then writes a new stamp.
LocalStateStamp ReadLocalStateStamp(const std::string& path) {
  if (path.empty()) return {};
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return {};
  auto j = base::ParseJson(*data);
  if (!j.ok()) return {};
  LocalStateStamp s;
  base::JsonIn in(*j, "localStateStamp");
  in.Int("schema", &s.schema);
  in.Str("build", &s.build);
  DecodeTime(in, "at", &s.at);
  in.List("runs", "localStateRun", &s.runs, DecodeRun);
  if (in.error()) return {};
  return s;
}

// An empty path counts as success with nothing written. The file is replaced atomically, so a
// reader does not meet half a stamp.
base::Error WriteLocalStateStamp(const std::string& path, const LocalStateStamp& s) {
  if (path.empty()) return {};
  base::JsonOut out;
  out.Int("schema", s.schema);
  out.Str("build", s.build);
  out.Str("at", base::FormatRFC3339Nano(s.at));
  out.List("runs", s.runs, EncodeRun, true);
  return platform::WriteFileAtomic(path, base::WriteJsonIndent(out.take()), 0600);
}

std::string CurrentLocalStateBuild(const base::BuildStamps& st) {
  return st.version + "|" + st.build + "|" + st.commit;
}

// Returns the reason and true when a row must go. The failure texts are checked before the age, so
// a verdict resting on a cancelled or timed-out probe goes even if it is a minute old.
std::pair<std::string, bool> ToolChannelVerdictUnusable(const base::Time& now, std::string_view kind,
                                                        std::string_view tier, std::string_view state,
                                                        std::string_view why, const base::Time& at) {
  std::string lower = base::ToLower(why);
  for (std::string_view needle : kFailureNeedles) {
    if (lower.find(needle) != std::string::npos) {
      return {"受控通道探针的结论「" + std::string(state) + "」建立在一次「" + std::string(needle) +
                  "」上 —— 那是关于我们这个进程的事实，不是关于 " + std::string(kind) +
                  " 的事实，已判无效，下一趟重新真探",
              true};
    }
  }
  if (!at.IsZero()) {
    // A row six days old stays and one eight days old goes. A time in the future gives a negative
    // age and stays as well.
    if (now.Sub(at) < kVerdictMaxAge) return {"", false};
    return {"受控通道探针缓存里 " + std::string(kind) + "/" + std::string(tier) + " 那行已经过了最长保质期，已清掉",
            true};
  }
  return {"受控通道探针缓存里有一行没有时刻（" + std::string(kind) + "/" + std::string(tier) +
              "）—— 它永远算不出年龄、结构上不可能再命中，已清掉",
          true};
}

std::vector<std::string> HygieneToolChannelProbeCache(std::string_view root, const base::Time& now,
                                                      const VerdictEvictFn& evict) {
  std::string path = Under(root, "tool_channel_probe.json");
  if (path.empty()) return {};
  // The same lock as the cache's own writers: a row they add while this
  // pass runs is not lost by its rewrite.
  platform::FileLock file_lock(Under(root, ".tool_channel_probe.json.lock"));
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return {};

  auto parsed = base::ParseJson(*data);
  std::map<std::string, CachedVerdict> verdicts;
  bool decodes = parsed.ok() && (parsed->is_object() || parsed->is_null());
  if (decodes) {
    base::Json wrapper = base::Json::object();
    // The rows sit at the top level of the file, while the reader's Map looks under a key; the
    // wrapper supplies that key.
    wrapper["v"] = *parsed;
    base::JsonIn in(wrapper, "probeCache");
    in.Map("v", "toolChannelVerdict", &verdicts, DecodeVerdict);
    decodes = in.error().ok();
  }
  if (!decodes) {
    // A true value here is a write error: the undecodable file is still there, so no reset is
    // reported and the next run tries again.
    if (platform::WriteFileAtomic(path, "{}\n", 0600)) return {};
    return {"受控通道探针缓存整份解不开（旧格式或写坏了）—— 已重置为空，下一趟重新真探"};
  }
  // What decodes without being an object is a JSON null: it has no rows to judge, and the file
  // stays as it is.
  if (!parsed->is_object()) return {};

  std::vector<std::string> actions;
  base::Json kept = base::Json::object();
  std::vector<std::string> dropped;
  for (const auto& [key, value] : parsed->items()) {
    const CachedVerdict& v = verdicts[key];
    auto [why, unusable] = ToolChannelVerdictUnusable(now, v.kind, v.tier, v.state, v.why, v.at);
    if (unusable) {
      actions.push_back(why);
      dropped.push_back(key);
    } else {
      // Copies the original JSON rather than the decoded struct, so fields that CachedVerdict does
      // not know survive the rewrite.
      kept[key] = value;
    }
  }
  // With nothing to drop, the file is not rewritten.
  if (dropped.empty()) return {};
  if (evict) {
    // Runs before the write, so the callback hears of the dropped keys even if the write then
    // fails.
    for (const auto& key : dropped) evict(key);
  }
  if (platform::WriteFileAtomic(path, base::WriteJsonIndent(base::SortKeys(kept)), 0600)) return {};
  return Sorted(std::move(actions));
}

// Returns the named home and true only if the link file is readable, is not blank and names
// something that is not a folder. An unreadable or blank link counts as "not gone".
std::pair<std::string, bool> SessionHomeGone(const std::string& home_file) {
  auto data = platform::ReadStateFile(home_file);
  if (!data.ok()) return {"", false};
  std::string home(TrimSpace(*data));
  if (home.empty()) return {"", false};
  if (IsFolder(home)) return {"", false};
  return {home, true};
}

namespace {

// One pass over sessions/. `sound` turns false when the outcome could change
// later without sessions/ or runtime-homes/ changing: an entry or link that
// could not be read, or a home that is not a real folder directly in
// runtime-homes/.
std::vector<std::string> SweepSessions(const std::string& dir, const std::string& homes_dir, bool* sound) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    *sound = false;
    return {};
  }
  fs::path homes = fs::path(homes_dir).lexically_normal();
  std::vector<std::string> actions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      *sound = false;
      break;
    }
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    if (!name.ends_with(".home")) continue;
    std::error_code dec;
    bool is_dir = e.is_directory(dec);
    if (dec) *sound = false;
    if (is_dir) continue;
    std::string home_file = e.path().string();
    // As SessionHomeGone, keeping what the link names for the checks below.
    auto data = platform::ReadStateFile(home_file);
    if (!data.ok()) {
      *sound = false;  // it may become readable while both folders stay as they are
      continue;
    }
    std::string home(TrimSpace(*data));
    if (home.empty()) continue;  // a blank link stays whatever happens to the homes
    if (IsFolder(home)) {
      fs::path h = fs::path(home).lexically_normal();
      // Skipping later sweeps relies on the marks of sessions/ and runtime-homes/ alone, so a home
      // whose loss would not show there must prevent it. With homes at /r/runtime-homes,
      // /r/runtime-homes/a passes; /r/runtime-homes/a/b, a home elsewhere or a symbolic link does
      // not. Both paths are normalized first, so that "." and ".." parts do not spoil the
      // comparison.
      if (!IsFolder(home, platform::Follow::kNoLinks) || h.filename().empty() || h.parent_path() != homes) {
        *sound = false;
      }
      continue;
    }
    // Five is the length of ".home": for "abc.home" the session file is "abc" and its companion
    // "abc.task".
    std::string session = home_file.substr(0, home_file.size() - 5);
    std::error_code rm;
    fs::remove(session, rm);
    fs::remove(session + ".task", rm);
    // The link goes last: if the program stops before this, the next sweep still finds the link
    // and finishes the job.
    fs::remove(home_file, rm);
    std::string last = fs::path(home).filename().string();
    // A path ending in a slash has an empty file name: for "/h/x-1/" the parent path is "/h/x-1",
    // which yields "x-1".
    if (last.empty()) last = fs::path(home).parent_path().filename().string();
    actions.push_back("一串 Runtime 会话 id 指着一个已经不存在的长住 HOME（" + last +
                      "）—— 已忘掉，同一家会开一段新会话继续（任务的目标/计划/CURRENT 不动）");
  }
  return Sorted(std::move(actions));
}

// What identifies a folder's state for the sweep.
struct DirMark {
  bool exists = false;
  // Device and inode reveal a folder replaced by another of the same name; the times reveal
  // entries added or removed.
  uint64_t dev = 0, ino = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const DirMark&) const = default;
};

// The paths are part of the comparison, so marks taken for another spelling of the root do not
// match.
struct SweepMarks {
  std::string sessions_path, homes_path;
  DirMark sessions, homes;
  bool operator==(const SweepMarks&) const = default;
};


// stat() (links followed, as the sweep itself follows them). A folder that
// cannot be examined for another reason than being absent is reported as
// unknown (nullopt): never skip on it.
std::optional<DirMark> MarkOf(const std::string& path) {
  auto st = platform::StatPath(path);
  if (!st.ok()) {
    // Absence is a state of its own that can be saved and compared: a default mark with exists
    // false.
    if (st.error().Is("not_found") || st.error().Is("not_dir")) return DirMark{};
    return std::nullopt;
  }
  DirMark m;
  m.exists = true;
  m.dev = st->device;
  m.ino = st->inode;
  m.mtime_ns = st->mtime_ns;
  m.ctime_ns = st->ctime_ns;
  return m;
}

// Unchanged for the settle time by the wall clock (the clock file times come
// from). A time in the future is not settled.
bool Settled(const DirMark& m, std::chrono::nanoseconds settle) {
  // An absent folder has no times to wait for.
  if (!m.exists) return true;
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t latest = std::max(m.mtime_ns, m.ctime_ns);
  // With a settle time of two seconds, a change one second ago is not settled and one three
  // seconds ago is. The wait matters because file times can be coarse: a second change within the
  // same tick would leave the mark looking the same.
  return now_ns - latest > settle.count();
}

base::Json EncodeMark(const DirMark& m) {
  base::JsonOut out;
  out.Bool("exists", m.exists);
  out.Uint("dev", m.dev);
  out.Uint("ino", m.ino);
  out.Int("mtime_ns", m.mtime_ns);
  out.Int("ctime_ns", m.ctime_ns);
  return out.take();
}

void DecodeMark(base::JsonIn& in, DirMark* m) {
  in.Bool("exists", &m->exists);
  in.Uint("dev", &m->dev);
  in.Uint("ino", &m->ino);
  in.Int("mtime_ns", &m->mtime_ns);
  in.Int("ctime_ns", &m->ctime_ns);
}

// Marks with another schema number are ignored, which costs one full sweep. Raise it when the
// meaning of the marks changes.
constexpr int kSweepMarksSchema = 1;

// Anything missing, unreadable or malformed gives nullopt, and the caller then sweeps as if no
// marks had been saved.
std::optional<SweepMarks> ReadSweepMarks(const std::string& path) {
  auto data = platform::ReadStateFile(path);
  if (!data.ok()) return std::nullopt;
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  int schema = 0;
  SweepMarks m;
  base::JsonIn in(*j, "sessionSweepMarks");
  in.Int("schema", &schema);
  in.Str("sessions_path", &m.sessions_path);
  in.Str("homes_path", &m.homes_path);
  in.Obj("sessions", "dirMark", &m.sessions, DecodeMark);
  in.Obj("homes", "dirMark", &m.homes, DecodeMark);
  if (in.error() || schema != kSweepMarksSchema) return std::nullopt;
  return m;
}

std::string EncodeSweepMarks(const SweepMarks& m) {
  base::JsonOut out;
  out.Int("schema", kSweepMarksSchema);
  out.Str("sessions_path", m.sessions_path);
  out.Str("homes_path", m.homes_path);
  out.Raw("sessions", EncodeMark(m.sessions));
  out.Raw("homes", EncodeMark(m.homes));
  return base::WriteJsonIndent(out.take());
}

}  // namespace

// Sweeps every time it is called. It saves no marks, so the sound flag is needed only to satisfy
// the call.
std::vector<std::string> HygieneStaleRuntimeSessions(std::string_view root) {
  std::string dir = Under(root, "sessions");
  if (dir.empty()) return {};
  bool sound = true;
  return SweepSessions(dir, Under(root, "runtime-homes"), &sound);
}

std::string SessionSweepMarksPath(std::string_view root) { return Under(root, "local_state_sweep.json"); }

// Takes the marks, sweeps, then takes them again. Marks are saved only if the pass removed
// nothing, left no doubt, and both folders stayed the same throughout and had settled.
std::vector<std::string> HygieneStaleRuntimeSessionsIfChanged(std::string_view root,
                                                              std::chrono::nanoseconds settle) {
  std::string dir = Under(root, "sessions");
  if (dir.empty()) return {};
  std::string homes = Under(root, "runtime-homes");
  std::string marks_path = SessionSweepMarksPath(root);

  std::optional<DirMark> sessions_before = MarkOf(dir);
  std::optional<DirMark> homes_before = MarkOf(homes);
  std::optional<SweepMarks> saved = ReadSweepMarks(marks_path);
  std::optional<SweepMarks> now;
  if (sessions_before && homes_before) now = SweepMarks{dir, homes, *sessions_before, *homes_before};
  // Saved marks exist only after a pass with nothing to do, so the same marks now mean there is
  // still nothing to do.
  if (saved && now && *saved == *now) return {};

  // Starts false when either folder could not be examined, and the sweep can only lower it. This
  // is also what makes the dereferences in the test for a clean pass valid.
  bool sound = sessions_before && homes_before;
  std::vector<std::string> actions;
  if (sessions_before && sessions_before->exists) actions = SweepSessions(dir, homes, &sound);
  std::optional<DirMark> sessions_after = MarkOf(dir);
  // Marks taken after the sweep expose a change made by another process while it ran; saving the
  // earlier marks without this check could hide new entries.
  std::optional<DirMark> homes_after = MarkOf(homes);
  bool clean = sound && actions.empty() && sessions_after == sessions_before && homes_after == homes_before &&
               Settled(*sessions_before, settle) && Settled(*homes_before, settle);
  if (clean) {
    // Only a root that is there gets the marks (nothing is created for them).
    if (IsFolder(std::string(TrimSpace(root)))) {
      (void)platform::WriteFileAtomic(marks_path, EncodeSweepMarks(*now), 0600);
    }
  } else if (saved) {
    // Old marks that no longer describe a clean state are dropped, so they cannot match again by
    // chance.
    std::error_code rm;
    fs::remove(marks_path, rm);
  }
  return actions;
}

// Removes a lock only after a chain of checks: old enough, readable, parsable, owner not alive,
// and a verdict that permits removal. Failing one of them leaves the lock in place.
std::vector<std::string> HygieneDeadRunLocks(std::string_view root, const base::Time& now) {
  std::string dir = runlock::Dir(root);
  if (dir.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::vector<std::string> actions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".lock")) continue;
    std::string path = it->path().string();
    auto st = platform::StatPath(path);
    if (!st.ok() || st->kind == platform::EntryKind::kDir) continue;
    base::Time mtime = base::Time::FromUnixNano(st->mtime_ns);
    if (now.Sub(mtime) < kRunLockMinAge) continue;
    auto bytes = platform::ReadStateFile(path);
    if (!bytes.ok()) continue;
    auto owner = runlock::Parse(*bytes);
    if (!owner.ok()) continue;
    runlock::Verdict v = runlock::Liveness(*owner);
    if (v.alive || !runlock::Removable(v.word)) continue;
    // Passes the bytes that were judged, so a lock rewritten by a new owner in the meantime is not
    // removed on the old owner's verdict.
    if (!runlock::RemoveIfUnchanged(path, *bytes)) continue;
    actions.push_back("一把旧执行体的 run 锁（pid " + std::to_string(owner->pid) + "，" + v.word +
                      "）已经没有主人了 —— 已收掉");
  }
  return Sorted(std::move(actions));
}

namespace {

// Shorter than the age for run locks; the writer's pid is checked as well before anything is
// removed.
constexpr auto kTempFileMinAge = std::chrono::minutes(1);

// The writer's pid in the name of one of our temporary files, or 0 when the
// name is not one: ".<name>.tmp-<pid>-..." (atomic writes), "<lock>.tmp-<pid>-..."
// (run locks) and "<item>.moving-<pid>" (the identity move's copy).
long TempWriterPid(std::string_view name) {
  for (std::string_view marker : {std::string_view(".tmp-"), std::string_view(".moving-")}) {
    // Takes the last occurrence, since the item's own name may contain the marker. A name that
    // starts with the marker has no item in front of it and is refused.
    std::size_t at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0) continue;
    std::string_view rest = name.substr(at + marker.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Nine digits at most: 999999999 fits even a 32-bit long, so stol cannot overflow.
    if (digits == 0 || digits > 9) continue;
    bool tmp = marker == ".tmp-";
    // A write's temporary file goes on "-<counter>-<random>"; the copy ends.
    if (tmp ? (digits >= rest.size() || rest[digits] != '-') : digits != rest.size()) continue;
    return std::stol(std::string(rest.substr(0, digits)));
  }
  return 0;
}

}  // namespace

std::vector<std::string> HygieneStaleTempFiles(std::string_view root, const base::Time& now) {
  std::string r(TrimSpace(root));
  if (r.empty()) return {};
  std::string prot = r + "-protected";
  // Only the direct entries of these five folders are looked at; a folder that is absent or cannot
  // be opened is skipped.
  const std::string dirs[] = {r, Under(r, "locks"), Under(r, "workspaces"), prot, Under(prot, "workspaces")};
  std::vector<std::string> removed;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      long pid = TempWriterPid(name);
      if (pid <= 0) continue;
      // Links are not followed, so the age is that of the entry itself and not of what it points
      // to.
      auto st = platform::StatPath(it->path().string(), platform::Follow::kNoLinks);
      if (!st.ok()) continue;
      base::Time mtime = base::Time::FromUnixNano(st->mtime_ns);
      if (now.Sub(mtime) < kTempFileMinAge) continue;  // its writer may still be at it
      // A pid that has been reused by another process also counts as alive; the file then waits
      // for a later run.
      if (platform::ProcessAlive(static_cast<platform::Pid>(pid))) continue;
      std::error_code rm;
      // remove_all, because the copy made by the identity move can be a whole folder such as
      // workspaces. A name is reported only if something was removed without an error.
      if (fs::remove_all(it->path(), rm) > 0 && !rm) removed.push_back(name);
    }
  }
  if (removed.empty()) return {};
  std::sort(removed.begin(), removed.end());
  return {"被打断的写入留下了 " + std::to_string(removed.size()) + " 个临时文件（" + removed.front() +
          (removed.size() > 1 ? " 等" : "") + "），写它们的进程已经不在了 —— 已清掉（里面可能有令牌）"};
}

void PrintLocalStateEvidence(const LocalStateRun& run, Io& io) {
  io.err << "⟳ MarrowBay：升级后清理了本机**可自动重建**的运行态";
  // The arrow between builds appears only for a real change; a first run has no earlier build to
  // show.
  if (!run.from_build.empty() && run.from_build != run.to_build) {
    io.err << "（" << run.from_build << " → " << run.to_build << "）";
  }
  io.err << "\n";
  // The lines can carry text read from files, such as a verdict's kind or a home's name, so
  // control characters are neutralized before printing.
  for (const auto& a : run.actions) io.err << "   · " << base::NeutralizeControls(a) << "\n";
  io.err << "   工作区 / 任务 / 计划 / 权限 / 凭据 / 交付物一个字节都没动。\n";
}

// The folder name is the lower-case kind plus the first 16 hex digits (64 bits) of a hash over
// kind, work path and task. The same trimmed inputs therefore always give the same folder. The
// work path may be blank; a blank root, kind or task gives an empty result.
std::string RuntimeHomeDirForTask(std::string_view root, std::string_view kind, std::string_view work_path,
                                  std::string_view task_id) {
  std::string home_root = Under(root, "runtime-homes");
  std::string k = base::ToLower(TrimSpace(kind));
  std::string_view work = TrimSpace(work_path);
  std::string_view task = TrimSpace(task_id);
  if (home_root.empty() || k.empty() || task.empty()) return {};
  std::string data = k;
  // The zero byte keeps the parts apart: without it, kind "ab" with path "c" and kind "a" with
  // path "bc" would hash alike.
  data.push_back('\0');
  data.append(work);
  data.push_back('\0');
  data += "task:";
  data.append(task);
  return (fs::path(home_root) / (k + "-" + base::Sha256Hex(data).substr(0, 16))).string();
}

void EnsureLocalRuntimeStateAt(std::string_view root, const base::BuildStamps& stamps, const base::Time& now,
                               Io& io, const VerdictEvictFn& evict, std::chrono::nanoseconds sweep_settle) {
  if (TrimSpace(root).empty()) return;
  // No folder to hold our state (HOME pointing nowhere): nothing to clean,
  // and nothing is created.
  if (!RootParentExists(std::string(TrimSpace(root)))) return;
  std::string path = LocalStateStampPath(root);
  LocalStateStamp found = ReadLocalStateStamp(path);
  std::string build = CurrentLocalStateBuild(stamps);

  std::vector<std::string> actions = HygieneToolChannelProbeCache(root, now, evict);
  for (auto& a : HygieneStaleRuntimeSessionsIfChanged(root, sweep_settle)) actions.push_back(std::move(a));
  for (auto& a : HygieneDeadRunLocks(root, now)) actions.push_back(std::move(a));
  for (auto& a : HygieneStaleTempFiles(root, now)) actions.push_back(std::move(a));

  // The passes run on every call; only the stamp is spared when nothing was removed and both
  // schema and build are current.
  if (actions.empty() && found.schema == kLocalStateSchema && found.build == build) return;

  LocalStateRun run;
  run.at = now;
  run.from_schema = found.schema;
  run.from_build = found.build;
  run.to_schema = kLocalStateSchema;
  run.to_build = build;
  run.actions = actions;

  LocalStateStamp next;
  next.schema = kLocalStateSchema;
  next.build = build;
  next.at = now;
  next.runs = std::move(found.runs);
  // The history moves over from the old stamp, so found.runs must not be used after this.
  next.runs.push_back(run);
  if (next.runs.size() > kLocalStateRunsKept) {
    // Drops from the front, where the oldest runs are, so the newest kLocalStateRunsKept remain,
    // including the one just added.
    next.runs.erase(next.runs.begin(), next.runs.end() - kLocalStateRunsKept);
  }
  // A failed write is only a warning: the removals are already done, and they are still printed
  // below.
  if (auto err = WriteLocalStateStamp(path, next)) {
    io.err << "  ⚠️ 本地运行态印章写不下（" << err.message() << "）—— 这一趟的清理已经做完，下一趟会重来一遍\n";
  }
  if (!actions.empty()) PrintLocalStateEvidence(run, io);
}

void EnsureLocalRuntimeState(const base::BuildStamps& stamps, Io& io, const VerdictEvictFn& evict) {
  // With no known root, config_root is empty and the call returns at its first check.
  EnsureLocalRuntimeStateAt(CurrentIdentityRoots().config_root, stamps, base::Time::Now(), io, evict);
}

}  // namespace front
