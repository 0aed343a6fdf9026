// Where the Local Console serves and the key it serves its own user with.
// The desktop program makes a new key at each start and keeps its address
// with that key in desktop_console.json under the configuration root (mode
// 0600 in the user's 0700 folder), so that the user's own programs (a
// second copy of the console, `vantrel open`, the status lines) can reach
// it and other accounts cannot. The browser gets the key once, in the
// address the console is opened at, and keeps it in a cookie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace front {

struct ConsoleAddress {
  int port = 0;
  std::string key;
  std::int64_t pid = 0;  // the console's process
};

// desktop_console.json in the configuration root; "" when there is none.
std::string ConsoleAddressPath();

base::Error WriteConsoleAddress(const std::string& path, const ConsoleAddress& address);
// The record when the file holds one with a port and a key.
std::optional<ConsoleAddress> ReadConsoleAddress(const std::string& path);

// "http://127.0.0.1:<port>/": where the console serves.
std::string ConsoleURL(int port);
// The address that opens the console: ConsoleURL with "?key=<key>".
std::string ConsoleOpenURL(int port, std::string_view key);
// The cookie that carries the key (cookies are told apart by name only, not
// by port: each console's has its own).
std::string ConsoleCookieName(int port);

}  // namespace front
