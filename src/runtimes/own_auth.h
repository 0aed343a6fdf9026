// A Runtime's own business in the guarded shell (reading its login from the
// keychain, looking for the IDE it runs in), the tool names our permission
// rules may use, and the notes a turn records when the boundary cannot
// prove something but the task runs on.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace runtimes {

// Per kind (trimmed, lower-cased; aliases are not resolved).
std::vector<std::string> RuntimeOwnAuthCommands(std::string_view kind);
std::vector<std::string> RuntimeOwnKeychainServices(std::string_view kind);
std::vector<std::string> RuntimeOwnAuthSafeCommands(std::string_view kind);

// A safe prefix of the kind, or an own-auth prefix whose command also names
// one of the kind's keychain services (all compared without case).
bool IsRuntimeOwnAuthCommand(std::string_view kind, std::string_view command);
// grep/egrep/ps/pgrep looking for at least two different IDE process names.
bool IsRuntimeSelfProbeCommand(std::string_view command);

// The tool names our permission rules may name: the Runtime-native tools,
// the built-in tool server's tools, ToolSearch, DeferExecuteTool, every
// native tool some kind's tool channel switches off, and `deniedNativeTools`
// (those the tool channel's policy denies for at least one role).
std::set<std::string, std::less<>> ContractToolVocabulary(const std::vector<std::string>& deniedNativeTools);
// The rules of the tool-rule flags in `args` whose tool that vocabulary does
// not know, each tool once, in order of first appearance.
std::vector<std::string> UnknownContractPermRuleTools(const std::vector<std::string>& args,
                                                      const std::vector<std::string>& deniedNativeTools);

std::string RuntimeGrammarProbeNote(std::string_view kind, std::string_view version, std::string_view why);

// The parts of a tool-channel verdict the note reads.
struct ToolChannelVerdictView {
  std::string State;  // "MARROWBAY_TOOL_CHANNEL_DEFECT", "TOOL_CHANNEL_INCOMPATIBLE", ...
  std::string Stage;
  std::string Why;
};
std::string ToolChannelProbeNote(std::string_view kind, const ToolChannelVerdictView& verdict);

// Empty when there are no rules.
std::string PermVocabularyGapNote(std::string_view kind, const std::vector<std::string>& rules);

// A Runtime's own network use never adds the web tier to a task.
inline bool WebNeedForRuntime(std::string_view /*kind*/, const std::vector<std::string>& /*granted*/) { return false; }

}  // namespace runtimes
