/*
 * Judges whether a pid is alive, and whether it is still the same process, from a null signal and
 * the /proc stat entry. ProcessLiveness pairs its verdict with a reason in words, and uncertain
 * cases count as alive. Since pids get reused, SameProcess also compares a start identity taken
 * earlier by ProcessStartIdentity.
 */
#include "platform/liveness.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/procfs.h"

namespace platform {

// Start ticks count from boot, so the boot id is appended when known ("12345@<boot id>"); an
// unreadable stat gives an empty string.
std::string ProcessStartIdentity(Pid pid) {
  auto st = procfs::ReadStat(pid);
  if (!st) return {};
  std::string ident = std::to_string(st->start_ticks);
  std::string boot = procfs::BootId();
  if (!boot.empty()) ident += "@" + boot;
  return ident;
}

Liveness ProcessLiveness(Pid pid) {
  // kill treats 0 and negative numbers as process groups, so they must not reach it.
  if (pid <= 0) return {false, "锁文件里的 pid 不合法"};
  const std::string p = std::to_string(pid);
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    int err = errno;
    if (err == EPERM) {
      return {true, "kill(" + p + ", 0) 回 EPERM —— 进程在，只是没权限问它（保守当它还活着）"};
    }
    if (err == ESRCH) return {false, "系统里没有 pid " + p + " 这个进程了（kill 回 ESRCH）"};
    return {false, "kill(" + p + ", 0) 失败：" + std::string(std::strerror(err))};
  }
  // Signal 0 also succeeds on a zombie, so the state letter decides.
  auto st = procfs::ReadStat(pid);
  if (!st) return {true, "kill(" + p + ", 0) 成功，但读不到 /proc/" + p + "/stat —— 保守当它还活着"};
  if (st->state == 'Z' || st->state == 'X') {
    return {false, "pid " + p + " 已经退出了，只剩一个等父进程收尸的僵尸条目"};
  }
  return {true, "/proc/" + p + "/stat 显示进程在（状态 " + std::string(1, st->state) + "）"};
}

bool ProcessAlive(Pid pid) { return ProcessLiveness(pid).alive; }

// An empty identity matches nothing, and a zombie fails even when its start ticks agree.
bool SameProcess(Pid pid, const std::string& identity) {
  if (identity.empty() || !ProcessAlive(pid)) return false;
  return ProcessStartIdentity(pid) == identity;
}

std::optional<std::uint64_t> ProcessCpuTime(Pid pid) {
  auto st = procfs::ReadStat(pid);
  if (!st) return std::nullopt;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // Converts ticks to units of 100 ns: at 100 Hz a tick is 100,000 units, so 250 ticks give
  // 25,000,000, or 2.5 s.
  return (st->utime + st->stime) * (10'000'000ULL / static_cast<std::uint64_t>(hz));
}

}  // namespace platform
