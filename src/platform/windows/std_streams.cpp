#include "platform/std_streams.h"

#include <io.h>

#include <cstdlib>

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

}  // namespace platform
