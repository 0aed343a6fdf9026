// SHA-256 (and SHA-1 for names other programs make), lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Sha256Hex(std::string_view data);
// Streams the file in large blocks. Errors read "open <path>: <reason>" or
// "read <path>: <reason>" and keep the system error number.
Result<std::string> Sha256File(const std::string& path);

// Incremental form.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // Finishes the hash and returns it; the object then starts a new, empty
  // hash.
  std::string HexDigest();

 private:
  void* ctx_;
};

// SHA-1, only for names that other programs make with it (git's object
// names); never to check data of our own. Used as Sha256.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();

 private:
  void* ctx_;
};

}  // namespace base
