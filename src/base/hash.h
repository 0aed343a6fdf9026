// SHA-256, lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Sha256Hex(std::string_view data);
Result<std::string> Sha256File(const std::string& path);

// Incremental form.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();  // finishes the hash

 private:
  void* ctx_;
};

}  // namespace base
