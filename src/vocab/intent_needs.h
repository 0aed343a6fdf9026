// Intents a task states in so many words (produce a named file, run a build
// or test, delete a named target), merged with the needs read from its text,
// the marking of blocked actions the task itself asked for, and whether a
// task's text names a developer tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocab/task_parts.h"

namespace vocab {

std::optional<CapabilityNeed> FileDeliveryIntentFrom(std::string_view text);
std::optional<CapabilityNeed> ExecIntentFrom(std::string_view text);
// RequiredCapabilities, then the delivery, run and deletion intents whose
// tier is not among them yet.
std::vector<CapabilityNeed> RequiredIntentNeeds(std::string_view text);

// A copy of the actions with required_intent set where the tier is one the
// needs name.
std::vector<BlockedAction> MarkRequiredIntent(const std::vector<BlockedAction>& actions,
                                              const std::vector<CapabilityNeed>& needs);
bool BlockedRequiredIntent(const std::vector<BlockedAction>& actions);

bool IsASCIIWord(std::string_view word);
// The text 20 characters either side of a match, trimmed, with "…" where cut.
std::string ClipAround(std::string_view text, std::size_t pos, std::size_t len);
// A snippet around the first occurrence of a hint word; "" when none.
std::string HintHit(std::string_view text, std::string_view word);

struct EnvToolHint {
  std::string tool;
  bool named = false;
  std::string evidence;
  bool in_table = false;
};
EnvToolHint TaskNamesEnvToolIn(const std::vector<std::string>& texts, std::string_view tool);
EnvToolHint TaskNamesEnvTool(std::string_view text, std::string_view tool);

}  // namespace vocab
