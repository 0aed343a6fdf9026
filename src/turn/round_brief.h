// The continuation-round brief: from the second round of the turn loop on,
// the Runtime is told that the round was started by the loop (not by a user
// who repeated the message), how the last round ended, why another round
// is needed and what to do in it; and the two terminal lines about it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "executor/loop_context.h"
#include "vocab/loop_state.h"

namespace turn {

// The trimmed text, or its last characters behind a note of how many were
// left out, n characters in all (n ≤ 0: no limit).
std::string ClipRunesKeepEnd(std::string_view text, long n);
// The text's first characters followed by a note of how many were left out.
std::string LoopRoundHead(std::string_view text, long n);
// Marker lines removed, white space collapsed, the end kept.
std::string FlattenBriefField(std::string_view text, long n);
// Every run of white space turned into one blank (ends trimmed).
std::string CollapseSpace(std::string_view text);

std::string LoopRoundVerdict(const executor::LastTurn& last);
// Empty in the first round.
std::string LoopRoundBrief(const vocab::LoopState* state, const executor::LastTurn& last);
std::string LoopBriefTerminalLine(int round, const std::string& reason, const std::string& verdict_line);
// Empty for a first attempt.
std::string AttemptCarryTerminalLine(int attempts, const std::string& last_failure, const std::string& verdict_line);

}  // namespace turn
