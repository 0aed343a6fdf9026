/*
 * Makes the console's key and decides whether a request carries it. CheckKey first turns away
 * requests the browser marks as coming from elsewhere, then looks at a key in the page's address,
 * and last at the cookies. CookieValues supplies the candidates and ConsoleKey::Matches judges
 * each one.
 */
#include "desktop/console_key.h"

#include "base/hash.h"
#include "front/console_address.h"
#include "platform/random.h"
#include "vocab/text_util.h"

namespace desktop {

namespace {

constexpr std::size_t kKeyBytes = 32;

constexpr std::string_view kNoKey =
    "forbidden: this console serves only the user who started it. Open it at the address marrowbay-desktop "
    "printed when it started (it carries the console's key), or run `vantrel open`.";

}  // namespace

// When the random source fails, its error is passed on and no key is made. Otherwise 32 bytes
// become 64 hex characters.
base::Result<ConsoleKey> ConsoleKey::Make() {
  auto bytes = platform::RandomBytes(kKeyBytes);
  if (!bytes.ok()) return bytes.error();
  return ConsoleKey(base::HexOfDigest(*bytes));
}

bool ConsoleKey::Matches(std::string_view given) const {
  // A wrong length ends the comparison early; an empty key matches nothing, not even an empty
  // text.
  if (given.size() != key_.size() || key_.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key_.size(); ++i) {
    // Differences pile up without an early exit, so the time taken does not tell where the first
    // one is. For "k3y" against "k3z" the last step leaves 3, which is not 0.
    diff |= static_cast<unsigned char>(key_[i] ^ given[i]);
  }
  return diff == 0;
}

std::vector<std::string> CookieValues(std::string_view header, std::string_view name) {
  std::vector<std::string> values;
  for (std::string_view part : vocab::text::Split(header, ';')) {
    part = vocab::text::TrimSpace(part);
    const auto eq = part.find('=');
    // The first equals sign divides name from value, so a value may contain more of them. The
    // whole name must agree, not just its ending.
    if (eq == std::string_view::npos || vocab::text::TrimSpace(part.substr(0, eq)) != name) continue;
    values.emplace_back(vocab::text::TrimSpace(part.substr(eq + 1)));
  }
  return values;
}

KeyCheck CheckKey(const ConsoleKey& key, int port, const KeyFacts& facts) {
  // A browser says when another site (or another port of this machine,
  // which browsers count as the same site) sends a request here: such a
  // request is refused whatever it carries.
  if (!facts.fetch_site.empty() && facts.fetch_site != "same-origin" && facts.fetch_site != "none") {
    return {KeyCheck::kRefuse, "forbidden: requests from other sites are not served", {}};
  }
  // Browsers do not keep cookies apart by port, so the port is made part of the name.
  const std::string cookie = front::ConsoleCookieName(port);
  if (facts.key_param && facts.path == "/" && (facts.method == "GET" || facts.method == "HEAD")) {
    // A wrong key in the page's address is refused even when a valid cookie comes with it.
    if (!key.Matches(*facts.key_param)) return {KeyCheck::kRefuse, std::string(kNoKey), {}};
    return {KeyCheck::kAdmit, {}, cookie + "=" + key.text() + "; Path=/; HttpOnly; SameSite=Strict"};
  }
  // One name can come with several values, an old one among them, so a single match is enough. The
  // empty result carries the default verdict, kPass.
  for (const std::string& value : CookieValues(facts.cookies, cookie)) {
    if (key.Matches(value)) return {};
  }
  return {KeyCheck::kRefuse, std::string(kNoKey), {}};
}

}  // namespace desktop
