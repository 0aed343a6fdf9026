#include "vocab/agent_uuid.h"

#include "base/hash.h"

namespace vocab {
namespace {

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

}  // namespace

std::string StableUUID(std::string_view text) {
  std::string hex = base::Sha256Hex(text).substr(0, 32);
  static constexpr char kDigits[] = "0123456789abcdef";
  // Byte 6 = (byte 6 & 0x0F) | 0x50: its high digit becomes 5.
  hex[12] = '5';
  // Byte 8 = (byte 8 & 0x3F) | 0x80: the top two bits of its high digit become 10.
  hex[16] = kDigits[(HexValue(hex[16]) & 0x3) | 0x8];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace vocab
