// The two texts a turn hands the Runtime: the user turn (only what the user
// asked) and the first part of the system text (the orchestration frames:
// employee preamble, upstream handoff, task metadata, checkpoint).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vocab/runtime_exclusion.h"
#include "vocab/task.h"

namespace turn {

struct ComposedPrompt {
  std::string user_turn;
  std::string system_text;
};

ComposedPrompt ComposePrompt(const std::string& checkpoint_preamble, const std::string& employee_preamble,
                             const std::string& upstream_frame, const vocab::CommandPayload& task);

// The goal text and each non-blank follow-up, separated by a blank line.
std::string UserTurn(const vocab::CommandPayload& task);
std::vector<std::string> FollowUpsOf(const vocab::CommandPayload& task);
// Empty for a first attempt without follow-ups.
std::string TaskMetaFrame(const vocab::CommandPayload& task);
std::string LastFailureForModelFrame(const vocab::CommandPayload& task);
// The trimmed failure text the model was told, empty when none.
std::string LastFailureSentToModel(const vocab::CommandPayload& task);
// The exclusion row of the Runtime that ran whose reason is the last failure.
const vocab::RuntimeExclusion* ReleaseExclusionBehind(const std::string& trimmed_failure,
                                                      const vocab::CommandPayload& task);
std::string ExclusionInPlainWordsForModel(const vocab::RuntimeExclusion& row);
std::string CheckpointSystemFrame(const std::string& preamble);

}  // namespace turn
