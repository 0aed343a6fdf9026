// Name-based identifiers: the same text always gives the same UUID-shaped id,
// on every machine and every start (the agent record's stable id).
#pragma once

#include <string>
#include <string_view>

namespace vocab {

// SHA-256 of the text, first 16 bytes, version nibble 5 and the RFC 4122
// variant bits, printed 8-4-4-4-12 in lower-case hexadecimal.
std::string StableUUID(std::string_view text);

}  // namespace vocab
