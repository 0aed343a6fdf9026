#include "platform/parent_watch.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/windows/wide.h"

namespace platform {
namespace {

std::uint64_t CreatedTicks(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The id of the process that started this one, as the system recorded it.
DWORD RecordedParent() {
  win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid() || snap.get() == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snap.get(), &e); more; more = Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) return e.th32ParentProcessID;
  }
  return 0;
}

}  // namespace

ParentWatch::ParentWatch() {
  const DWORD parent = RecordedParent();
  parent_ = static_cast<Pid>(parent);
  if (parent == 0) return;  // not known: never taken as gone
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (h == nullptr) return;
  // A process with the recorded id that started after this one is not the
  // parent: the id was given again after the parent ended.
  const std::uint64_t theirs = CreatedTicks(h), ours = CreatedTicks(GetCurrentProcess());
  if (theirs == 0 || ours == 0 || theirs > ours) {
    CloseHandle(h);
    return;
  }
  handle_ = h;
}

ParentWatch::~ParentWatch() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

bool ParentWatch::Gone() const {
  if (parent_ == 0) return false;
  if (handle_ == nullptr) return true;
  return WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0;
}

}  // namespace platform
