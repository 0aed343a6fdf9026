// Reading the built-in tool server's entry back out of what a Runtime's
// registration produced (its extra arguments and environment overlay), so
// that the server can be started exactly as the Runtime would start it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace toolchannel {

struct FoundRegistration {
  std::vector<std::string> command_line;  // program, then its arguments
  std::string label;                      // where it was found
  bool found = false;
};

// Codex -c settings, then each argument as a configuration file, then the
// environment entries in name order (inline configuration, a folder's
// settings.json / mcp.json / config.json, or the settings.json of the
// .gemini folder in a home given to Gemini CLI, or the file named).
FoundRegistration ResolveMarrowbayRegistration(const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env);
// "mcpServers" or "mcp" → "marrowbay" → "command" (a list, or a text plus
// "args").
FoundRegistration MarrowbayFromJSON(std::string_view content);
FoundRegistration MarrowbayFromConfigFile(std::string_view path);
FoundRegistration MarrowbayFromCodexArgs(const std::vector<std::string>& args);

std::string ParseTOMLStringValue(std::string_view text);
std::vector<std::string> ParseTOMLStringArrayValue(std::string_view text);

}  // namespace toolchannel
