/*
 * Reads one string value from the registry in two queries, the first for type and size, the second
 * for the data.
 */
#include "platform/registry_env.h"

#include "platform/windows/wide.h"

namespace platform {

base::Result<std::string> RegistryString(RegistryRoot root, std::string_view key_path,
                                         std::string_view value_name) {
  const std::string what = std::string(root == RegistryRoot::kCurrentUser ? "HKCU\\" : "HKLM\\") +
                           std::string(key_path) + "\\" + std::string(value_name);
  HKEY base = root == RegistryRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(base, win::Wide(key_path).c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return win::Error(static_cast<DWORD>(rc), "open registry key " + what);
  std::wstring name = win::Wide(value_name);
  DWORD type = 0, size = 0;
  rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  // Stays empty for other types, which are turned away only after the key is closed.
  std::wstring buf;
  if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // One extra character leaves room for data stored without a terminator. "ab" with its
    // terminator is 6 bytes: the buffer holds 4 characters, the query sets got to 6, the resize
    // leaves 3 and the trim below leaves 2.
    buf.assign(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                          &got);
    buf.resize(got / sizeof(wchar_t));
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return win::Error(static_cast<DWORD>(rc), "read registry value " + what);
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    return base::Error::New("read registry value " + what + ": not a string value", "invalid");
  }
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  // REG_EXPAND_SZ text goes back as stored, with names such as %PATH% unexpanded.
  return win::Narrow(buf);
}

}  // namespace platform
