// Message digests of the system's cryptography: libcrypto, opened on the
// first digest (POSIX), or the system's BCrypt (Windows). A program that
// hashes cannot go on without its hash: when the system has none, the
// process ends with one line saying why.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class DigestKind { kSha256, kSha1 };

// A running digest.
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(std::string_view data);
  // The digest's bytes (32 for SHA-256, 20 for SHA-1); the object then
  // starts a new, empty digest of the same kind.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of `data`, in one call.
std::string DigestOf(DigestKind kind, std::string_view data);

}  // namespace platform
