#include "platform/std_streams.h"

#include <io.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/wide.h"

namespace platform {

File TakeStdin() {
  return File::Adopt(reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE)), "standard input");
}

base::Result<File> TakeStdoutForProtocol() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return base::Error::New("standard output: 没有标准输出");
  HANDLE proto = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &proto, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return win::Error(GetLastError(), "standard output");
  }
  // The C runtime's descriptor 1 and the handle children get both lead to
  // standard error from now on.
  SetStdHandle(STD_OUTPUT_HANDLE, err);
  _dup2(2, 1);
  return File::Adopt(reinterpret_cast<std::intptr_t>(proto), "standard output");
}

namespace {

void WriteWholeToStream(DWORD stream, std::string_view text) {
  HANDLE h = GetStdHandle(stream);
  while (!text.empty() && h != nullptr && h != INVALID_HANDLE_VALUE) {
    DWORD put = 0;
    const DWORD want = text.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(text.size());
    if (!WriteFile(h, text.data(), want, &put, nullptr) || put == 0) return;
    text.remove_prefix(put);
  }
}

}  // namespace

void WriteToStderr(std::string_view text) { WriteWholeToStream(STD_ERROR_HANDLE, text); }

void WriteToStdout(std::string_view text) { WriteWholeToStream(STD_OUTPUT_HANDLE, text); }

void IgnoreBrokenPipe() {}

base::Error SetEnvBeforeThreads(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(win::Wide(name).c_str(), win::Wide(value).c_str())) {
    return win::Error(GetLastError(), "setenv " + name);
  }
  // The C runtime keeps a copy of its own, read by getenv.
  if (_putenv_s(name.c_str(), value.c_str()) != 0) return base::Error::New("setenv " + name + ": 设不了");
  return {};
}

// The names are read first, then removed one by one from both copies; the
// hidden "=C:" entries of the current folders stay.
base::Error ClearEnvBeforeThreads() {
  std::vector<std::wstring> names;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      std::wstring_view entry(e);
      const std::size_t eq = entry.find(L'=', 1);
      if (entry.front() != L'=' && eq != std::wstring_view::npos) names.emplace_back(entry.substr(0, eq));
    }
    FreeEnvironmentStringsW(block);
  }
  for (const std::wstring& name : names) {
    if (!SetEnvironmentVariableW(name.c_str(), nullptr)) return win::Error(GetLastError(), "unsetenv " + win::Narrow(name));
    if (_wputenv_s(name.c_str(), L"") != 0) return base::Error::New("unsetenv " + win::Narrow(name) + ": 删不了");
  }
  return {};
}

base::Error UnsetEnvBeforeThreads(const std::string& name) {
  if (!SetEnvironmentVariableW(win::Wide(name).c_str(), nullptr) && GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return win::Error(GetLastError(), "unsetenv " + name);
  }
  // "NAME=" removes the C runtime's copy.
  if (_putenv((name + "=").c_str()) != 0) return base::Error::New("unsetenv " + name + ": 删不掉");
  return {};
}

}  // namespace platform
