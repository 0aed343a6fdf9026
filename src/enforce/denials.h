// Refusals a Runtime made on its own (its approval rules, a deny rule, its
// own sandbox), found in its output after a run: structurally in Claude
// Code's stream, by phrases and tool names in every other Runtime's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace enforce {

struct DeniedCommand {
  std::string Tool;     // the Runtime's tool name, may be empty
  std::string Command;  // the command text when the Runtime gave it
  std::string Reason;   // the Runtime's words, or a fixed text
};

std::vector<DeniedCommand> DetectPermissionDenials(std::string_view kind, std::string_view stdoutText,
                                                   std::string_view stderrText);
std::vector<DeniedCommand> DetectClaudeDenials(std::string_view text);
std::vector<DeniedCommand> DetectGenericDenials(std::string_view text, const std::vector<std::string_view>& phrases);

// "requires approval", ... (looked for in standard error).
const std::vector<std::string_view>& ApprovalPhrases();
// "matching deny rule", ... (looked for in standard output).
const std::vector<std::string_view>& DenyPhrases();

struct ToolOnLine {
  std::string tool;
  bool named = false;
};
// The tool a lower-cased line names.
ToolOnLine DenialToolOnLine(std::string_view lowered);
// `word` at a position not joined to letters, digits or "_" on either side
// (a word ending in "_" is a prefix).
bool ContainsWord(std::string_view text, std::string_view word);
bool IsToolAnnounceLine(std::string_view line);
std::string StripToolAnnounceLines(std::string_view text);

// The tier a tool name needs ("mcp__srv__bash" is read as "bash"); empty
// for a name not in the table.
std::string PermForTool(std::string_view tool);
// Refusals with neither a command nor a tool of known tier, by tool name.
std::vector<std::string> UnclassifiedDenials(const std::vector<DeniedCommand>& denied);
// One line naming the refusals.
std::string SummarizeDenied(const std::vector<DeniedCommand>& denied);

}  // namespace enforce
