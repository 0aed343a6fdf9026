/*
 * Writes digests as lower-case hex, two characters a byte, for both one-shot and incremental
 * hashes.
 */
#include "base/hash.h"

namespace base {

std::string HexOfDigest(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast, a byte such as 0xe3 may be negative and index before kHex.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

std::string Sha256::HexDigest() { return HexOfDigest(digest_.Finish()); }

std::string Sha1::HexDigest() { return HexOfDigest(digest_.Finish()); }

std::string Sha256Hex(std::string_view data) {
  return HexOfDigest(platform::DigestOf(platform::DigestKind::kSha256, data));
}

}  // namespace base
