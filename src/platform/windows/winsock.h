// Winsock for the Windows forms that use sockets: started once for the
// process and left running.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <mutex>

#include "platform/windows/wide.h"

namespace platform::win {

inline base::Error StartWinsock() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return base::Error::New("WSAStartup: " + ErrorText(static_cast<DWORD>(result)));
  return {};
}

}  // namespace platform::win
