// The console serves its own user only. Every start makes a new key; the
// browser receives it once, in the address the program opens
// (http://127.0.0.1:<port>/?key=<key>), and keeps it in an http-only
// same-site cookie; every request of every route must carry it. Another
// account on the machine, or a page of another site in the user's browser,
// has no key and gets 403 before any route runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop {

class ConsoleKey {
 public:
  // A key from the system's random source (32 bytes, as hex).
  static base::Result<ConsoleKey> Make();
  explicit ConsoleKey(std::string key) : key_(std::move(key)) {}

  const std::string& text() const { return key_; }
  // Compared in constant time for keys of the key's length.
  bool Matches(std::string_view given) const;

 private:
  std::string key_;
};

// What the guard makes of a request's key.
struct KeyCheck {
  enum Verdict { kPass, kRefuse, kAdmit } verdict = kPass;
  std::string text;        // kRefuse: the plain text of the 403
  std::string set_cookie;  // kAdmit: the cookie to set before going to "/"
};

// The request as the key check sees it: the path, the key given in the
// address (only the page's own address "/" takes one), the Cookie header
// and the browser's word on where the request comes from (Sec-Fetch-Site;
// "" when the client does not send it).
struct KeyFacts {
  std::string_view method;
  std::string_view path;
  std::optional<std::string> key_param;
  std::string_view cookies;
  std::string_view fetch_site;
};

KeyCheck CheckKey(const ConsoleKey& key, int port, const KeyFacts& facts);

// The values of a cookie in a Cookie header, in order.
std::vector<std::string> CookieValues(std::string_view header, std::string_view name);

}  // namespace desktop
