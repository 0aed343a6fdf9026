// The texts of a hand-over to another Runtime after a failed run: the
// evidence detail, the release reason (which must keep the exclusion class
// the gateway reads from it) and the note that tells the next Runtime what
// happened.
#pragma once

#include <string>
#include <string_view>

namespace turn {

// The error text trimmed, without a leading "runtime_spawn_failed: ", every
// run of white space one blank, cut at 500 bytes (on a character boundary)
// with "…".
std::string SwitchEvidenceDetail(std::string_view error);
// "runtime_switch_<class>[: detail]"; a detail whose words would move the
// release into another exclusion class is left out with a pointer to the
// terminal and the checkpoint.
std::string SwitchReleaseReason(std::string_view cls, std::string_view detail);
// What the next Runtime is told about the previous one's failure.
std::string SwitchModelReason(std::string_view kind, std::string_view cls, std::string_view detail);

}  // namespace turn
