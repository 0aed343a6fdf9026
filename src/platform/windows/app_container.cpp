#include "platform/app_container.h"

#include <windows.h>

#include <cstdio>

#include "platform/windows/wide.h"

namespace platform {
namespace {

using CreateProfileFn = HRESULT(WINAPI*)(PCWSTR, PCWSTR, PCWSTR, PSID_AND_ATTRIBUTES, DWORD, PSID*);
using DeleteProfileFn = HRESULT(WINAPI*)(PCWSTR);

constexpr DWORD kAlreadyExists = 0x800700B7;

std::string LastErrorText(DWORD code) { return win::ErrorText(code); }

}  // namespace

AppContainerSupport ProbeAppContainer() {
  HMODULE lib = ::LoadLibraryW(L"userenv.dll");
  if (!lib) return {false, "加载不了 userenv.dll：" + LastErrorText(::GetLastError())};
  auto create = reinterpret_cast<CreateProfileFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "CreateAppContainerProfile")));
  if (!create) {
    const DWORD e = ::GetLastError();
    ::FreeLibrary(lib);
    return {false,
            "这个 Windows 版本的 userenv.dll 里没有 CreateAppContainerProfile（AppContainer 是 Windows 8 "
            "引入的能力，更老的版本没有这个符号）：" +
                LastErrorText(e)};
  }
  auto remove = reinterpret_cast<DeleteProfileFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "DeleteAppContainerProfile")));
  PSID sid = nullptr;
  const wchar_t* name = L"mb-probe-availability";
  const HRESULT hr = create(name, L"MarrowBay availability probe", L"temporary, deleted immediately after creation",
                            nullptr, 0, &sid);
  if (sid) ::FreeSid(sid);
  if (hr != S_OK && static_cast<DWORD>(hr) != kAlreadyExists) {
    ::FreeLibrary(lib);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(static_cast<DWORD>(hr)));
    return {false,
            std::string("CreateAppContainerProfile 探测性调用失败——符号存在，但这台机器/这个账户实际创建不了 "
                        "AppContainer profile（可能是组策略或安全软件锁死了）：CreateAppContainerProfile 返回 HRESULT ") +
                hex};
  }
  if (remove) (void)remove(name);
  ::FreeLibrary(lib);
  return {true, "Windows AppContainer（真实创建+删除过一次探测 profile，不是只查了符号存不存在）"};
}

}  // namespace platform
