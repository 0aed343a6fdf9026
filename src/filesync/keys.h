// Finding private-key material in a file's content, whatever the file is
// called: PEM-style key blocks, and key blocks held in the usual JSON
// members of service-account and signing files.
#pragma once

#include <cstdint>
#include <string_view>

namespace filesync {

// The largest content that can be examined; anything larger cannot be
// shown to be free of key material.
inline constexpr int64_t kKeySniffLimit = 16 * 1024 * 1024;

bool ContainsPrivateKeyMaterial(std::string_view content);

}  // namespace filesync
