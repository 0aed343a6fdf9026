/*
 * Keeps a second executor from starting on the same workspace, folder and runtime kind by creating
 * a lock file exclusively, and words the refusals. AcquireRunSingletonAt derives the lock path and
 * writes a record of this process there. If the file already exists it judges the record: a live
 * or just-starting holder means busy, a dead one is removed and creation is tried once more.
 * AcquireRunSingleton turns that outcome into an error or a release function. Processes coordinate
 * through the lock file, so removal passes along the bytes that were read, and the release
 * function must be called once the work has stopped.
 */
#include "front/run_singleton.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <thread>

#include "platform/atomic_file.h"
#include "base/duration.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "front/identity.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "vocab/text_util.h"

namespace front {
namespace {

namespace fs = std::filesystem;
using vocab::text::TrimSpace;

// How long a lock without a readable record gets before the second read. Its writer may have
// created the file but not yet filled it.
constexpr auto kUnwrittenPause = std::chrono::milliseconds(150);

// Text that came from a lock file, safe for a terminal.
std::string Safe(std::string_view s) { return base::NeutralizeControls(s); }

// Rounds to the nearest second, halves away from zero: 9.4 s gives 9 and 9.5 s gives 10.
// duration_cast truncates toward zero, so half a second is added first, or subtracted when `since`
// lies after `now`.
std::string Elapsed(const base::Time& since, const base::Time& now) {
  auto d = now.Sub(since);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  if (d.count() < 0) secs = std::chrono::duration_cast<std::chrono::seconds>(d - std::chrono::milliseconds(500));
  return base::FormatDuration(secs);
}

std::string ConfigRoot() { return CurrentIdentityRoots().config_root; }

// The age of a lock file younger than kUnwrittenLockFresh; none when it is
// older or cannot be looked at.
std::optional<std::chrono::seconds> YoungLockAge(const std::string& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto age = fs::file_time_type::clock::now() - written;
  if (age >= runlock::kUnwrittenLockFresh) return std::nullopt;
  // A write time in the future gives a negative age, which counts as young and is reported as 0
  // seconds.
  return std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(age));
}

}  // namespace

std::string FormatLocalStamp(const base::Time& t) {
  int64_t local = t.unix_sec + t.offset_sec;
  // Division truncates toward zero, so times before 1970 need this shift to round down: -1 gives
  // day -1, and the next line then gives second 86399, that is 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. Years are counted from March here, which puts the leap
  // day at the very end of a year.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Day of era to year of era, with leap days taken out. For 951782400 at offset 0, days is 11016,
  // z 730484, era 4 and doe 146096, so yoe is 399 and y 1999. Then doy is 365, mp 11, d 29 and m
  // 2, and the step for January and February makes it 2000-02-29.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

std::string RunLockDir() { return runlock::Dir(ConfigRoot()); }

std::string RunLockPath(std::string_view workspace, std::string_view path, std::string_view kind) {
  return runlock::LockPath(ConfigRoot(), workspace, path, kind);
}

std::string SelfBinaryPath() {
  auto p = platform::ExecutablePath();
  // A failed lookup becomes an empty string, which makes BusyMessage leave out the comparison of
  // binaries.
  return p.ok() ? *p : std::string();
}

std::string Hostname() {
  auto h = platform::HostName();
  return h.ok() ? *h : std::string();
}

std::string BusyMessage(const std::string& lock_path, std::string_view reason, const Config* cfg,
                        const runlock::Owner& owner, const base::Time& now,
                        std::string_view self_binary) {
  std::string s = "这个工作区已经有一个执行体在跑，所以这一个不启动。\n\n";
  // A default Owner lands here: no process is described, and the `kill` advice further down is
  // left out too.
  if (owner.pid < 1) {
    s += "  锁文件在但读不出持有者：" + Safe(reason) + "\n";
  } else {
    s += "  已经在跑的：pid " + std::to_string(owner.pid) + " · 起于 " + FormatLocalStamp(owner.started_at) +
         "（到现在 " + Elapsed(owner.started_at, now) + "）\n";
    if (!TrimSpace(owner.binary).empty()) {
      s += "  它是哪个二进制：" + Safe(TrimSpace(owner.binary)) + "\n";
      // Warns only when both paths are known and differ, since an unknown path of our own proves
      // nothing.
      if (!self_binary.empty() && self_binary != owner.binary) {
        s += "     ⚠️ 和你现在敲的这个**不是同一个文件**。历史上「旧二进制的常驻抢先领走任务」就是这么发生的 —— 先确认哪个是新的。\n";
      }
    }
    s += "  它服务的：工作区 " + Safe(owner.workspace) + " · 目录 " + Safe(owner.path) + "\n";
    s += "  凭什么说它还活着：" + Safe(reason) + "\n";
  }
  s += "  锁文件：" + lock_path + "\n";
  s += "\n为什么要挡：两个执行体会抢同一批任务，谁先认领谁拿走。历史上一个旧二进制的常驻抢先领走了任务，\n"
       "它起的 Runtime 不带 gradle 放行，任务被审批拦下卡死 —— 而屏幕上完全看不出来。\n";
  s += "\n下一步（挑一个）：\n";
  s += "  · 就用已经在跑的那个 —— 什么都不用做，它一直在接活\n";
  if (owner.pid > 0) {
    s += "  · 想换成这一个：先 `kill " + std::to_string(owner.pid) + "`，再跑一次这条命令（锁会自动接管）\n";
  }
  s += "  · 想让**另一个工作区/另一个目录**也常驻：那本来就允许，闸只按「工作区 id + 工作目录」算，换一个就不会撞\n";
  if (cfg) {
    s += "  · 你这次要起的是：工作区 " + Safe(TrimSpace(cfg->ws)) + " · 目录 " + Safe(runlock::DisplayPath(cfg->path)) +
         "\n";
  }
  s += "  · 并发不够不是这里的问题：一个执行体内部能同时跑几条由 `--max-parallel` 决定，加进程不会让它变快，只会互相抢单\n";
  return s;
}

std::string UnguardedMessage(std::string_view problem, std::string_view lock_dir) {
  std::string s = "「只许一个执行体」的闸这一次立不起来：" + std::string(problem) + "，所以这一个不启动。\n\n";
  s += "为什么不将就着跑：没有这把锁，同一个工作区的第二个执行体（另一个终端、常驻、Desktop 起的）就拦不住，\n"
       "两个会抢同一批任务，谁先认领谁拿走 —— 而屏幕上看不出来。\n";
  s += "\n下一步：\n";
  // An empty folder means that the root itself is the problem, so the advice turns from disk space
  // and permissions to HOME.
  if (!lock_dir.empty()) {
    s += "  · 腾出 " + Safe(lock_dir) + " 所在磁盘的空间（或修好它的权限），再跑一次这条命令\n";
  } else {
    s += "  · 设好 HOME（或 MARROWBAY_CONFIG_DIR）指向一个存在、写得进去的目录，再跑一次这条命令\n";
  }
  s += "  · 确定这台机器上只有这一个执行体、就是要不加闸地跑：设 MARROWBAY_ALLOW_MULTI_RUN=1\n";
  return s;
}

void ReleaseRunSingleton(const std::string& lock_path, int64_t pid) {
  auto data = platform::ReadStateFile(lock_path);
  if (!data.ok()) return;
  auto owner = runlock::Parse(*data);
  // After a takeover the file carries another pid and has to stay. An unreadable or absent lock is
  // left alone as well.
  if (!owner.ok() || owner->pid != pid) return;
  // Remove only the bytes just read, so a lock that another process took
  // over in between stays.
  runlock::RemoveIfUnchanged(lock_path, *data);
}

RunSingleton AcquireRunSingletonAt(std::string_view root, const Config& cfg, Io& io, platform::Os os) {
  // Starts with a no-op release, so callers can call it on every outcome.
  RunSingleton result{[] {}, false, std::nullopt, ""};
  std::string path = runlock::LockPath(root, cfg.ws, cfg.path, cfg.runtime_kind, os);
  const char* multi = std::getenv("MARROWBAY_ALLOW_MULTI_RUN");
  std::string_view multi_v = TrimSpace(multi ? multi : "");
  // Checked before the path and the folders, so the switch also works where no lock could be made.
  // Blanks are trimmed first: "  0  " keeps the gate, while "false" turns it off.
  if (!multi_v.empty() && multi_v != "0") {
    io.err << "⚠️ MARROWBAY_ALLOW_MULTI_RUN=" << Safe(multi_v)
           << "：「同一工作区只许一个执行体」的闸被你关掉了。\n"
              "   代价：这台机器上会有多个进程抢同一批任务，谁先认领谁拿走。\n"
              "   历史上这么跑出过一次 P0（一个旧二进制的常驻抢先领走任务，起的 Runtime\n"
              "   不带 gradle 放行，任务被审批拦下卡死，而屏幕上看不出来）。\n";
    return result;
  }
  if (path.empty()) {
    result.unguarded = UnguardedMessage("定位不到 ~/.marrowbay/locks", "");
    return result;
  }
  const std::string lock_dir = fs::path(path).parent_path().string();
  // Has to come before MkdirAll, which would otherwise be asked to build a whole tree under a home
  // folder that is not there.
  if (!RootParentExists(std::string(TrimSpace(root)))) {
    result.unguarded = UnguardedMessage(
        "配置根目录 " + Safe(TrimSpace(root)) + " 的上一级不存在（HOME 指向的目录不在？）", "");
    return result;
  }
  if (auto err = platform::MkdirAll(lock_dir, 0700)) {
    result.unguarded = UnguardedMessage("锁目录建不了（" + Safe(err.message()) + "）", lock_dir);
    return result;
  }

  const int64_t self_pid = platform::CurrentPid();
  runlock::Owner me;
  me.pid = self_pid;
  me.started_at = base::Time::Now();
  // Tells this process from a later one that was given the same pid; the pid alone could make a
  // dead lock look alive.
  me.proc_ident = platform::ProcessStartIdentity(self_pid);
  me.workspace = std::string(TrimSpace(cfg.ws));
  me.path = runlock::DisplayPath(cfg.path);
  me.device = cfg.device;
  me.kind = base::ToLower(TrimSpace(cfg.runtime_kind));
  me.binary = SelfBinaryPath();
  me.host = Hostname();
  // Serialised once, so both attempts write the same record with the same start time.
  const std::string bytes = runlock::Serialize(me);

  // Said only once the lock is ours: a start that loses the race for a
  // dead lock must not first claim to take it over.
  std::string takeover;
  // Two attempts are enough for one takeover: the first meets the dead lock and removes it, the
  // second creates ours. Losing the second as well means that somebody else was faster.
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Error cerr = runlock::CreateExclusive(path, bytes);
    if (cerr.ok()) {
      io.err << takeover;
      // Captures copies of the path and the pid, because the function is called long after this
      // one has returned.
      result.release = [path, self_pid] { ReleaseRunSingleton(path, self_pid); };
      result.locked = true;
      return result;
    }
    // Only "exists" points to another holder. Any other failure comes from the environment, and
    // trying again would not change it.
    if (!cerr.Is("exists")) {
      result.unguarded = UnguardedMessage("锁文件建不了（" + Safe(cerr.message()) + "）", lock_dir);
      return result;
    }
    auto seen = platform::ReadStateFile(path);
    base::Result<runlock::Owner> owner = seen.ok() ? runlock::Parse(*seen) : base::Result<runlock::Owner>(seen.error());
    if (!owner.ok()) {
      std::this_thread::sleep_for(kUnwrittenPause);
      // `seen` is replaced together with `owner`, so the bytes handed to RemoveIfUnchanged are the
      // ones this judgement rests on.
      seen = platform::ReadStateFile(path);
      owner = seen.ok() ? runlock::Parse(*seen) : base::Result<runlock::Owner>(seen.error());
    }
    if (!owner.ok()) {
      if (!seen.ok() && seen.error().sys_errno() == ENOENT) continue;  // gone meanwhile: try again
      // A young lock without a record is one being written (or one whose
      // writer is just taking it back): never debris.
      if (std::optional<std::chrono::seconds> age = YoungLockAge(path)) {
        std::string reason = "它 " + base::FormatDuration(*age) + " 前刚建、还没有读得出的内容（" +
                             Safe(owner.error().message()) + "）—— 多半是另一个执行体正在起来；" +
                             base::FormatDuration(runlock::kUnwrittenLockFresh) + " 后还是这样才当残骸接管";
        result.busy = RunLockBusy{{}, path, BusyMessage(path, reason, &cfg, {}, base::Time::Now(), SelfBinaryPath())};
        return result;
      }
      takeover = "  ⚠️ 锁文件 " + path + " 读不出内容（" + Safe(owner.error().message()) +
                 "）—— 当它是上一次留下的残骸，接管\n";
    } else {
      // The record was readable, so the file's age no longer matters; whether its process still
      // lives decides between refusal and takeover.
      runlock::Verdict v = runlock::Liveness(*owner);
      if (v.alive) {
        result.busy = RunLockBusy{*owner, path,
                                  BusyMessage(path, v.detail, &cfg, *owner, base::Time::Now(), SelfBinaryPath())};
        return result;
      }
      takeover = "⚠️ 上一个执行体（pid " + std::to_string(owner->pid) + "，起于 " +
                 FormatLocalStamp(owner->started_at) + "）已经不在了 —— " + Safe(v.detail) + "。\n" +
                 "   锁是它留下的残骸，接管。\n";
    }
    // Only the bytes judged above are removed: a lock that a competitor
    // created after the judgement stays.
    if (seen.ok()) runlock::RemoveIfUnchanged(path, *seen);
  }

  // Both attempts are used up. The current holder is named if its record can be read; otherwise
  // `last` keeps its defaults and the text says that the holder is unknown.
  runlock::Owner last;
  if (auto again = runlock::Read(path); again.ok()) last = *again;
  std::string reason = "刚刚有另一个执行体在同一时刻抢到了这把锁";
  result.busy = RunLockBusy{last, path, BusyMessage(path, reason, &cfg, last, base::Time::Now(), SelfBinaryPath())};
  return result;
}

base::Result<std::function<void()>> AcquireRunSingleton(const Config& cfg, Io& io) {
  RunSingleton s = AcquireRunSingletonAt(CurrentIdentityRoots().config_root, cfg, io);
  if (s.busy) return base::Error::New(s.busy->why, std::string(kRunLockBusyKind));
  if (!s.unguarded.empty()) return base::Error::New(s.unguarded, std::string(kRunLockUnavailableKind));
  // With neither a refusal nor a lock, the gate was switched off. The empty function tells the
  // caller so, and it must be tested before it is called.
  if (!s.locked) return std::function<void()>();
  return s.release;
}

}  // namespace front
