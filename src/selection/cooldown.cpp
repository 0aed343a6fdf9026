/*
 * Keeps a JSON ledger of Runtime kinds that must sit out until a given time, shared between
 * processes. A change takes the process mutex, then the lock file, then reads the ledger, edits
 * the rows and replaces the whole file, so it builds on what other processes wrote. Queries read
 * without the lock file first and take it only when the row they found no longer holds. Trouble
 * with the file or the lock ends in a warning, not in an error to the caller.
 */
#include "selection/cooldown.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "base/duration.h"
#include "base/quote.h"
#include "front/runlock.h"
#include "platform/file.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "runtimes/progress_phrases.h"
#include "selection/failure_signals.h"
#include "selection/kinds.h"
#include "selection/rank.h"
#include "selection/retry_after.h"
#include "vocab/config_roots.h"

namespace selection {
namespace {

namespace fs = std::filesystem;
using base::Json;
using std::chrono::hours;
using std::chrono::minutes;

constexpr const char* kFileName = "runtime_cooldown.json";
// Applied when a cooldown is computed and again when a row is read back, so an end edited in the
// file cannot outlast it.
constexpr auto kMaxCooldown = hours(24);
// A row noted further ahead than this by its own clock is not believed.
constexpr auto kClockSlack = minutes(5);

// One mutex for every ledger of the process.
std::mutex& ProcessMu() {
  // Not recursive: Note, CoolingDown and Clear hold it to their end, so none of them may call
  // another.
  static std::mutex mu;
  return mu;
}

std::string SysText(int err) { return std::strerror(err); }

// Halves the leading blanks of every line: the two-space form of the
// byte-exact writer becomes the one-space form of this file. Strings hold
// no raw line feeds, so only indentation is touched.
std::string OneSpaceIndent(const std::string& twoSpaces) {
  std::string out;
  out.reserve(twoSpaces.size());
  size_t i = 0;
  while (i < twoSpaces.size()) {
    // Only blanks at the start of a line are counted: four become 4 / 2 = 2. The rest of the line
    // is copied as it is, so blanks inside strings stay.
    size_t n = 0;
    while (i + n < twoSpaces.size() && twoSpaces[i + n] == ' ') ++n;
    out.append(n / 2, ' ');
    i += n;
    size_t eol = twoSpaces.find('\n', i);
    if (eol == std::string::npos) {
      out.append(twoSpaces, i, std::string::npos);
      break;
    }
    out.append(twoSpaces, i, eol - i + 1);
    i = eol + 1;
  }
  return out;
}

Json RowJson(const CooldownRow& r) {
  Json o = Json::object();
  o["kind"] = r.Kind;
  o["reason"] = r.Reason;
  o["at"] = base::FormatRFC3339Nano(r.At);
  o["until"] = base::FormatRFC3339Nano(r.Until);
  o["provider_until"] = base::FormatRFC3339Nano(r.ProviderUntil);
  if (!r.UntilSource.empty()) o["until_source"] = r.UntilSource;
  // Known keys go first and win; an extra key of the same name is skipped.
  for (const auto& [k, v] : r.Extra.items()) {
    if (!o.contains(k)) o[k] = v;
  }
  return o;
}

// One row of the file; an error names what does not fit.
base::Result<CooldownRow> RowFromJson(const Json& j) {
  if (!j.is_object()) return base::Error::New("一行不是 JSON 对象");
  CooldownRow r;
  for (const auto& item : j.items()) {
    // Named references rather than a structured binding: the lambdas below
    // use them, which not every C++20 compiler allows of a binding.
    const std::string& key = item.key();
    const Json& v = item.value();
    auto text = [&](std::string& out) -> base::Error {
      if (v.is_null()) return {};
      if (!v.is_string()) return base::Error::New("字段 " + key + " 不是文本");
      out = v.get<std::string>();
      return {};
    };
    auto time = [&](base::Time& out) -> base::Error {
      std::string s;
      if (auto e = text(s)) return e;
      if (s.empty()) return {};
      auto t = base::ParseRFC3339(s);
      if (!t.ok()) return base::Error::New("字段 " + key + " 不是 RFC 3339 时间");
      out = *t;
      return {};
    };
    base::Error e;
    if (key == "kind") e = text(r.Kind);
    else if (key == "reason") e = text(r.Reason);
    else if (key == "at") e = time(r.At);
    else if (key == "until") e = time(r.Until);
    else if (key == "provider_until") e = time(r.ProviderUntil);
    else if (key == "until_source") e = text(r.UntilSource);
    else r.Extra[key] = v;
    if (e) return e;
  }
  return r;
}

// The holder of a lock file: process id on the first line, start identity on the second. A pid of
// 0 means that the holder cannot be named, and the lock is then judged by its age.
struct LockToken {
  long long pid = 0;
  std::string identity;
};

LockToken ParseToken(const std::string& content) {
  LockToken t;
  size_t eol = content.find('\n');
  std::string first = content.substr(0, eol);
  if (first.empty() || first.size() > 19 || first.find_first_not_of("0123456789") != std::string::npos) return t;
  t.pid = std::stoll(first);
  if (eol != std::string::npos) {
    std::string rest = content.substr(eol + 1);
    t.identity = rest.substr(0, rest.find('\n'));
  }
  return t;
}

// A file that cannot be read gives the same empty text as an empty one, so it names no holder.
std::string ReadSmall(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r.ok() ? r->substr(0, 256) : std::string();
}

std::string Compact(std::chrono::nanoseconds d) { return RoundedSeconds(d); }

}  // namespace

// The branches run in order: past, too far ahead, at least a minute ahead, and what is left is
// nearer than a minute. The limits themselves count as the provider's time: noted at 14:00, a
// retry at 14:01 or at 14:00 the next day is kept, while 14:00:10 becomes 14:01 and three days
// become one. A time equal to `at` is already past and gets the 30 minutes.
CooldownEnd CooldownUntil(std::string_view reason, const base::Time& at) {
  CooldownEnd e;
  auto p = ParseRetryAfter(reason, at);
  if (!p) {
    e.Until = at.Add(minutes(30));
    e.Source = "default_30min";
    return e;
  }
  e.ProviderUntil = *p;
  if (!at.Before(*p)) {
    e.Until = at.Add(minutes(30));
    e.Source = "past_ignored";
  } else if (at.Add(kMaxCooldown).Before(*p)) {
    e.Until = at.Add(kMaxCooldown);
    e.Source = "capped_24h";
  } else if (!p->Before(at.Add(minutes(1)))) {
    e.Until = *p;
    e.Source = "provider";
  } else {
    e.Until = at.Add(minutes(1));
    e.Source = "floored_1min";
  }
  return e;
}

std::string CooldownPath() {
  const std::string root = vocab::MarrowBayConfigRoot();
  if (root.empty()) return kFileName;
  return (fs::path(root) / kFileName).string();
}

std::string EncodeCooldowns(const std::map<std::string, CooldownRow>& rows) {
  Json a = Json::array();
  for (const auto& [kind, row] : rows) a.push_back(RowJson(row));
  return OneSpaceIndent(base::WriteJsonIndent(a));
}

CooldownLedger::CooldownLedger(LedgerOptions o) : o_(std::move(o)) {
  if (o_.path.empty()) o_.path = CooldownPath();
}

CooldownLedger& HostCooldownLedger() {
  static CooldownLedger ledger;
  return ledger;
}

void CooldownLedger::Warn(const std::string& msg) const {
  if (o_.warn) {
    o_.warn(msg);
    return;
  }
  std::cerr << "  \u26a0\ufe0f " << msg << "\n";
}

CooldownLedger::Loaded CooldownLedger::LoadFile() {
  Loaded out;
  auto st = platform::StatPath(o_.path);
  if (!st.ok()) {
    if (!st.error().Is("not_found")) Warn("额度冷却台账读不出来（" + st.error().message() + "）—— 这一轮会当成没有任何冷却");
    return out;
  }
  if (static_cast<std::size_t>(st->size) > o_.maxBytes) {
    Warn("额度冷却台账读不出来（文件有 " + std::to_string(st->size) + " 字节，超过上限 " +
         std::to_string(o_.maxBytes) + "）—— 这一轮会当成没有任何冷却");
    out.keepAside = true;
    return out;
  }
  auto data = platform::ReadFile(o_.path);
  if (!data.ok()) {
    if (data.error().sys_errno() != ENOENT) {
      Warn("额度冷却台账读不出来（" + data.error().message() + "）—— 这一轮会当成没有任何冷却");
    }
    return out;
  }
  // One bad row discards the rows read before it too. keepAside tells Save to move the file away
  // instead of overwriting rows that could not be read.
  auto fail = [&](const std::string& why) {
    Warn("额度冷却台账解不开（" + why + "）—— 这一轮会当成没有任何冷却");
    out.rows.clear();
    out.keepAside = true;
    return out;
  };
  auto j = base::ParseJson(*data);
  if (!j.ok()) return fail(j.error().message());
  if (!j->is_array()) return fail("顶层不是数组 —— 可能是更新版本的执行体写的");
  for (const auto& item : *j) {
    auto row = RowFromJson(item);
    if (!row.ok()) return fail(row.error().message());
    const std::string key = FoldKind(row->Kind);
    if (key.empty()) continue;
    row->Kind = key;
    out.rows[key] = std::move(*row);
  }
  return out;
}

std::map<std::string, CooldownRow> CooldownLedger::Load() { return LoadFile().rows; }

void CooldownLedger::Save(const std::map<std::string, CooldownRow>& rows, bool keepAside) {
  const std::string text = EncodeCooldowns(rows);
  const fs::path target(o_.path);
  const std::string dir = target.parent_path().string();
  if (!dir.empty()) {
    if (auto err = platform::MkdirAll(dir, 0700)) {
      Warn("额度冷却台账目录建不了: " + err.message());
      return;
    }
  }
  if (keepAside) {
    // The old file could not be read: keep it beside the new one rather
    // than overwrite what a newer agent or a person may still need.
    const std::string aside = o_.path + ".unreadable-" + std::to_string(base::Time::NowUTC().UnixNano());
    // ENOENT means there is nothing to preserve, so the save goes on. After any other failure the
    // old file is still in place, and replacing it would destroy it, so this save is given up.
    if (std::rename(o_.path.c_str(), aside.c_str()) == 0) {
      Warn("额度冷却台账读不出来的旧文件留在 " + aside + " —— 新台账从空开始");
    } else if (errno != ENOENT) {
      Warn("额度冷却台账的旧文件挪不开（" + SysText(errno) + "）—— 这一笔不写，旧文件原样保留");
      return;
    }
  }
  // One name per process is enough, because ProcessMu lets in one writer at a time. Being beside
  // the target keeps the final replace within one folder.
  const std::string tmp = o_.path + ".tmp." + std::to_string(static_cast<long long>(platform::CurrentPid()));
  auto file = platform::File::Open(tmp, platform::OpenMode::kTruncate);
  if (!file.ok()) {
    Warn("额度冷却台账写不出来: " + file.error().message());
    return;
  }
  // The mode is narrowed before any text goes in, so the rows are not readable by others even
  // briefly.
  base::Error werr = file->SetMode(0600);
  if (!werr) werr = file->Write(text);
  // Close runs after a failed write too. Its own error counts when nothing failed earlier, since a
  // late write error must also stop the replace.
  if (base::Error closed = file->Close(); !werr) werr = closed;
  if (werr) {
    Warn("额度冷却台账写不出来: " + werr.message());
    platform::RemoveFile(tmp);
    return;
  }
  if (auto err = platform::Replace(tmp, o_.path)) {
    Warn("额度冷却台账换不上去: " + err.message());
    platform::RemoveFile(tmp);
  }
}

// Returns the release step, which the caller, holding ProcessMu, must invoke itself after saving;
// otherwise the lock file stays. When the lock cannot be had, the step does nothing and the write
// goes ahead unlocked.
std::function<void()> CooldownLedger::LockFile() {
  const fs::path target(o_.path);
  if (o_.path.empty()) return [] {};
  const std::string lock = o_.path + ".lock";
  const std::string dir = target.parent_path().string();
  if (!dir.empty()) {
    if (auto err = platform::MkdirAll(dir, 0700)) {
      Warn("冷却台账锁目录建不了（" + err.message() + "）—— 这一笔不加锁写");
      return [] {};
    }
  }
  const long long self = static_cast<long long>(platform::CurrentPid());
  const std::string token = std::to_string(self) + "\n" + platform::ProcessStartIdentity(platform::CurrentPid()) + "\n";
  static std::atomic<unsigned> takeovers{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto deadline = std::chrono::steady_clock::now() + o_.lockWait;
  for (;;) {
    // The lock appears with its holder named, or not at all: a lock whose
    // content cannot be written (a full disk) is not taken.
    const base::Error created = front::runlock::CreateExclusive(lock, token);
    if (!created) {
      return [this, lock, token] {
        // Only our own lock is removed: a lock file that names another
        // holder was not ours to delete.
        const std::string now = ReadSmall(lock);
        if (now == token) {
          platform::RemoveFile(lock);
        } else {
          Warn("冷却台账锁已经不是这个进程的了 —— 不去删别人的锁");
        }
      };
    }
    if (!created.Is("exists")) {
      Warn("冷却台账锁建不了（" + created.message() + "）—— 这一笔不加锁写");
      return [] {};
    }
    // The lock exists: take it over only when its holder is gone.
    const std::string content = ReadSmall(lock);
    std::chrono::nanoseconds age{0};
    if (auto st = platform::StatPath(lock); st.ok()) {
      const base::Time mtime = base::Time::FromUnixNano(st->mtime_ns);
      age = base::Time::NowUTC().Sub(mtime);
    } else if (st.error().Is("not_found")) {
      continue;  // released meanwhile
    }
    const LockToken holder = ParseToken(content);
    bool gone = false;
    std::string why;
    if (holder.pid > 0) {
      const auto pid = static_cast<platform::Pid>(holder.pid);
      // ProcessMu admits one thread here, so a lock with this process's own token belongs to no
      // write in progress. For other holders the start identity tells them from a later process
      // with the same id; without one, being alive is all that can be checked.
      const bool self_leftover = holder.pid == self && content == token;
      gone = self_leftover || (holder.identity.empty() ? !platform::ProcessAlive(pid)
                                                       : !platform::SameProcess(pid, holder.identity));
      if (gone) {
        why = "冷却台账锁的持有者（pid " + std::to_string(holder.pid) + "）已经不在了，锁 " + Compact(age) +
              " 没动过，抢过来";
      }
    } else if (age > o_.staleAfter) {
      gone = true;
      why = "冷却台账锁已经 " + Compact(age) + " 没动过，当它没主抢过来 —— 持有者大概被杀了";
    }
    if (gone) {
      // Move the stale lock aside first, then make sure what was moved is
      // the lock that was judged; a fresh lock moved by mistake goes back.
      const std::string aside = lock + ".stale." + std::to_string(self) + "." + std::to_string(takeovers++);
      if (std::rename(lock.c_str(), aside.c_str()) == 0) {
        // Between the reading and the rename another process may have put its own lock in place,
        // hence the second look. A hard link puts that one back without overwriting a lock made
        // meanwhile, and removing the aside name leaves the linked one.
        if (ReadSmall(aside) == content) {
          Warn(why);
        } else if (auto back = platform::HardLink(aside, lock); back && !back.Is("exists")) {
          Warn("冷却台账锁挪错了一把又放不回去（" + back.message() + "）");
        }
        platform::RemoveFile(aside);
      }
      // Moving the old lock away does not grant a new one: the loop competes for it through
      // CreateExclusive like any other waiter.
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Warn("冷却台账锁等了 " + base::FormatDuration(o_.lockWait) +
           " 还没拿到 —— 这一笔不加锁写（丢一条记录比卡住执行体便宜）");
      return [] {};
    }
    // 2 to 7 ms, random so that waiting processes do not retry in step.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + static_cast<int>(rng() % 6)));
  }
}

CooldownRow CooldownLedger::Note(std::string_view kind, std::string_view reason, const base::Time& at) {
  const CooldownEnd end = CooldownUntil(reason, at);
  CooldownRow row;
  row.Kind = FoldKind(kind);
  row.Reason = std::string(reason);
  row.At = at;
  row.Until = end.Until;
  row.ProviderUntil = end.ProviderUntil;
  row.UntilSource = end.Source;
  std::lock_guard<std::mutex> mu(ProcessMu());
  auto unlock = LockFile();
  // Read under the lock: rows loaded earlier could miss another process's note, and Save would
  // then erase it.
  Loaded l = LoadFile();
  l.rows[row.Kind] = row;
  Save(l.rows, l.keepAside);
  unlock();
  return row;
}

namespace {

// Whether the row holds the kind back at `now`: before its end, and never
// longer than a cooldown may last from the moment it was noted; a row
// noted in the future (beyond clock slack) is not believed.
bool Holds(const CooldownRow& r, const base::Time& now) {
  if (r.Until.IsZero() || r.At.IsZero()) return false;
  // With 5 minutes of slack, a row noted at 14:05 still counts at 14:00, and one noted at 14:06
  // does not.
  if (now.Add(kClockSlack).Before(r.At)) return false;
  base::Time end = r.Until;
  // The earlier of the written end and a day after the noting: noted at 14:00 with an end in 2099,
  // the row lets go at 14:00 the next day.
  if (r.At.Add(kMaxCooldown).Before(end)) end = r.At.Add(kMaxCooldown);
  return now.Before(end);
}

}  // namespace

std::optional<CooldownRow> CooldownLedger::CoolingDown(std::string_view kind, const base::Time& now) {
  const std::string key = FoldKind(kind);
  std::lock_guard<std::mutex> mu(ProcessMu());
  // Reading without the lock file works because Save swaps in a finished file. A kind with no row,
  // or with one that still holds, is answered without touching the lock.
  Loaded first = LoadFile();
  auto it = first.rows.find(key);
  if (it == first.rows.end()) return std::nullopt;
  if (Holds(it->second, now)) return it->second;
  auto unlock = LockFile();
  // The row looked expired, but another process may have noted a new one before the lock came;
  // deleting on the strength of the first reading would lose it.
  Loaded again = LoadFile();
  auto again_it = again.rows.find(key);
  if (again_it != again.rows.end() && Holds(again_it->second, now)) {
    CooldownRow row = again_it->second;
    unlock();
    return row;
  }
  // An unusable file gives no rows, so saving here would replace it with an empty list for the
  // sake of a query.
  if (!again.keepAside) {
    again.rows.erase(key);
    Save(again.rows, false);
  }
  unlock();
  return std::nullopt;
}

void CooldownLedger::Clear(std::string_view kind) {
  const std::string key = FoldKind(kind);
  std::lock_guard<std::mutex> mu(ProcessMu());
  auto unlock = LockFile();
  Loaded l = LoadFile();
  // Writes only when a row went, so clearing a kind that has none leaves the file as it is, an
  // unreadable one included.
  if (l.rows.erase(key) > 0) Save(l.rows, l.keepAside);
  unlock();
}

std::string NoteRunLimit(CooldownLedger& ledger, std::string_view kind, std::string_view evidence, const base::Time& now) {
  const std::string k(kind);
  // Quota is tried first: a kind has one row, and with both signs present the quota line becomes
  // its reason.
  if (std::optional<std::string> line = IsQuotaExhausted(evidence)) {
    // The row keeps the matched line in full; clipping and neutralizing apply to the printed quote
    // alone.
    const CooldownRow row = ledger.Note(kind, *line, now);
    return "  ⏻ " + k + " 额度用尽了，已记一笔冷却到 " + base::FormatLayout(row.Until, "15:04") +
           " —— 这段时间里本机的活会让给别家 Runtime（原话：" + base::NeutralizeControls(runtimes::ClipProgress(*line)) + "）";
  }
  const RateLimitHit hit = DetectRateLimit(evidence);
  if (!hit.hit) return {};
  const CooldownRow row = ledger.Note(kind, hit.evidence, now);
  return "  ⏻ " + k + " 被限流了，已记一笔冷却到 " + base::FormatLayout(row.Until, "15:04") + "（凭据：" + hit.source +
         "；原话：" + base::NeutralizeControls(runtimes::ClipProgress(hit.evidence)) + "）";
}

}  // namespace selection
