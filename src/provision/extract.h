// Unpacking a toolchain archive (zip or gzip-compressed tar) into a fresh,
// empty folder so that nothing of it can land outside that folder: no entry
// is written through a symbolic link (every parent is opened without
// following links), names that climb out or are absolute stop the whole
// extraction, links whose targets leave the folder stop it too, and special
// files, set-id bits, too many entries or too many bytes are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os.h"

namespace provision {

struct ExtractLimits {
  std::uint64_t maxEntries = 50000;
  std::uint64_t maxTotalBytes = std::uint64_t(4) << 30;  // unpacked bytes of all files
};

base::Error ExtractTarGz(const std::string& archive, const std::string& root, int64_t strip,
                         const ExtractLimits& limits = {});
base::Error ExtractZip(const std::string& archive, const std::string& root, int64_t strip,
                       const ExtractLimits& limits = {});

// The entry's path under the root after dropping `strip` leading
// components, or none when the entry lies inside the stripped prefix or
// has an empty, "." or ".." component (lexical; "\" counts as "/").
std::optional<std::string> SafeJoin(const std::string& root, std::string_view name, int64_t strip);
// An absolute name ("/x", "\\server\share", "C:\x", "C:x"), or any ".."
// component: the whole archive is refused.
bool IsTraversal(std::string_view name);
// Whether a link at `linkPath` with `target` stays inside `root`, judged on
// the text alone (an absolute target never does).
bool LinkStaysInside(const std::string& root, const std::string& linkPath, std::string_view target);

// Makes `dst` a symbolic link to `src`, or, where links cannot be made, a
// copy of the tree.
base::Error LinkOrCopyDir(const std::string& src, const std::string& dst);
base::Error CopyTree(const std::string& src, const std::string& dst);
// Whether two paths name the same folder once cleaned (ignoring case where
// the system's paths do).
bool SamePathForOS(std::string_view a, std::string_view b, platform::Os os);

}  // namespace provision
