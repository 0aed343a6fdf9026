// Identifiers (workspace ids, task ids, device ids) that become file names or
// URL path elements. They come from share links, gateway answers and files on
// disk, so each is checked where it enters before it is used as a name.
#pragma once

#include <string_view>

#include "base/error.h"

namespace vocab {

// No error when `id` is safe as one path element: not empty, not "." or "..",
// and without "/", "\", "?", "#", "%", white space or control characters.
// `what` names the id in the error text ("工作区 ID", "任务 ID", ...).
base::Error CheckPathID(std::string_view what, std::string_view id);

inline bool IsSafePathID(std::string_view id) { return CheckPathID("id", id).ok(); }

}  // namespace vocab
