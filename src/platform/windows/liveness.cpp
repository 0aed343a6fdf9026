/*
 * Tells whether a pid is running, whether it is still the same process, and how much CPU time it
 * has used. Each question opens its own query handle with limited rights. Since Windows may reuse
 * a pid, SameProcess also compares the creation time, which ProcessStartIdentity gives as text.
 */
#include "platform/liveness.h"

#include "platform/windows/wide.h"

namespace platform {
namespace {

constexpr long long kEpochDelta = 116444736000000000LL;  // 1601 -> 1970 in 100 ns

std::uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

win::Handle OpenQuery(Pid pid) {
  return win::Handle(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
}

}  // namespace

std::string ProcessStartIdentity(Pid pid) {
  if (pid <= 0) return {};
  win::Handle h = OpenQuery(pid);
  if (!h.valid()) return {};
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return {};
  // One second after the start of 1970 is kEpochDelta + 10000000 ticks, which gives 1000000000 ns.
  long long ns = (static_cast<long long>(Ticks(created)) - kEpochDelta) * 100;
  return std::to_string(ns);
}

Liveness ProcessLiveness(Pid pid) {
  if (pid <= 0) return {false, "锁文件里的 pid 不合法"};
  win::Handle h = OpenQuery(pid);
  if (!h.valid()) {
    DWORD e = GetLastError();
    return ClassifyOpenProcessFailure(e, win::ErrorText(e));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(h.get(), &code)) {
    return {true, "GetExitCodeProcess 失败（" + win::ErrorText(GetLastError()) + "）—— 保守当它还活着"};
  }
  if (code == STILL_ACTIVE) return {true, "GetExitCodeProcess 回 STILL_ACTIVE"};
  return {false, "GetExitCodeProcess 回退出码 " + std::to_string(code) + " —— 它已经退了"};
}

bool ProcessAlive(Pid pid) { return ProcessLiveness(pid).alive; }

bool SameProcess(Pid pid, const std::string& identity) {
  // An exited process can still be opened while someone holds a handle to it, and keeps its
  // creation time, so the identity alone would not show that it runs.
  if (identity.empty() || !ProcessAlive(pid)) return false;
  return ProcessStartIdentity(pid) == identity;
}

std::optional<std::uint64_t> ProcessCpuTime(Pid pid) {
  if (pid <= 0) return std::nullopt;
  win::Handle h = OpenQuery(pid);
  if (!h.valid()) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  // In 100 ns ticks: 2 s in the kernel and 1 s in user code give 30000000.
  return Ticks(kernel) + Ticks(user);
}

}  // namespace platform
