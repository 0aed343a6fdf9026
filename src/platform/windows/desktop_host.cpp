/*
 * Connects a windowed program to its surroundings: the console it was started from, the default
 * browser, and a file that is only appended to. An AppendFile holds a raw handle in native_, where
 * -1 means closed; Open sets it, Write needs it, and Close resets it.
 */
#include "platform/desktop_host.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/process.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

// Points a C stream at a console device opened by name, write-only first,
// then read-write; the stream is left as it was when neither opens.
void Reopen(const wchar_t* device, const wchar_t* mode, FILE* stream) {
  FILE* f = nullptr;
  if (_wfreopen_s(&f, device, mode, stream) != 0) _wfreopen_s(&f, device, L"r+", stream);
}

}  // namespace

void AttachParentConsole() {
  using AttachFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto attach = reinterpret_cast<AttachFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "AttachConsole")));
  // Attaching fails if the parent has no console or this process already has one; the C streams
  // then stay as they are.
  if (attach == nullptr || !attach(ATTACH_PARENT_PROCESS)) return;
  Reopen(L"CONOUT$", L"w", stdout);
  Reopen(L"CONOUT$", L"w", stderr);
  FILE* in = nullptr;
  _wfreopen_s(&in, L"CONIN$", L"r+", stdin);
}

base::Error OpenInBrowser(const std::string& url) {
  ProcessSpec spec;
  spec.program = "rundll32";
  spec.args = {"url.dll,FileProtocolHandler", url};
  spec.detached = true;
  auto started = StartProcess(spec);
  // An error here means that rundll32 did not start; whether a browser opened is not known.
  if (!started.ok()) return started.error();
  return {};
}

base::Result<AppendFile> AppendFile::Open(const std::string& path) {
  // Append access without general write access makes the system put each write at the current end
  // of the file, even with other writers.
  HANDLE h = CreateFileW(win::Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::Error(GetLastError(), "open " + path);
  AppendFile f;
  f.native_ = reinterpret_cast<std::intptr_t>(h);
  return f;
}

base::Error AppendFile::Write(std::string_view data) {
  if (native_ == -1) return base::Error::New("write: file is closed");
  HANDLE h = reinterpret_cast<HANDLE>(native_);
  while (!data.empty()) {
    DWORD wrote = 0;
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 256 MiB: 600 MiB
    // becomes 256, 256 and 88.
    DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) return win::Error(GetLastError(), "write");
    // Without this check, a write that succeeds with no progress would loop forever.
    if (wrote == 0) return base::Error::New("write: nothing written");
    data.remove_prefix(wrote);
  }
  return {};
}

void AppendFile::Close() {
  if (native_ != -1) CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = -1;
}

}  // namespace platform
