// SHA-256 (and SHA-1 for names other programs make), lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/digest.h"

namespace base {

std::string Sha256Hex(std::string_view data);

// Incremental form.
class Sha256 {
 public:
  Sha256() : digest_(platform::DigestKind::kSha256) {}
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data) { digest_.Update(data); }
  // Finishes the hash and returns it; the object then starts a new, empty
  // hash.
  std::string HexDigest();

 private:
  platform::Digest digest_;
};

// SHA-1, only for names that other programs make with it (git's object
// names); never to check data of our own. Used as Sha256.
class Sha1 {
 public:
  Sha1() : digest_(platform::DigestKind::kSha1) {}
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(std::string_view data) { digest_.Update(data); }
  std::string HexDigest();

 private:
  platform::Digest digest_;
};

// The bytes of a digest in lower-case hex.
std::string HexOfDigest(std::string_view bytes);

}  // namespace base
