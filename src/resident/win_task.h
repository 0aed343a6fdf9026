// The scheduled log-on task of Windows as schtasks shows it: the task's
// command line, and the readers of the tool's query output and of the
// task's definition (its XML). Pure text work, so that it is tested on the
// outputs the tool gives in each display language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "resident/status.h"

namespace resident {

// The task's name; also the label and unit of its status document.
inline constexpr std::string_view kTaskName = "Vantrel Agent";

// The command line the task runs: cd into the project folder, run this
// program's `run`, its output appended to the log.
std::string WinTaskAction(std::string_view project_dir, std::string_view program, std::string_view log);

// Whether a path can stand inside double quotes in that command line as
// cmd and the task scheduler read it: a double quote would end the quoting,
// "%" and "!" are expanded even inside quotes, a control character ends the
// line. "&", "^", "|", "<", ">" and parentheses are plain text there.
base::Error CheckTaskPath(std::string_view what, std::string_view path);

// The status value of `schtasks /Query /FO LIST` output: the first
// non-empty value of a line whose label is a status label of any display
// language. Empty when there is none.
std::string WinTaskStatusValue(std::string_view output);
// true for a running word, false for an idle word, none for anything else.
std::optional<bool> WinTaskRunningFromStatus(std::string_view value);
// Sets state and running of the report from the query output.
void ApplyWinTaskStatus(std::string_view output, Report& r);

// Bytes of the tool's XML output as UTF-8: UTF-16 of either byte order
// after its byte order mark, else taken as UTF-8.
std::string WinDecodeUtf16(std::string_view bytes);
// The text between the first <name> and the first </name> after it,
// trimmed and unescaped; empty when either tag is missing.
std::string XmlElem(std::string_view text, std::string_view name);
// &lt; &gt; &quot; &amp; replaced in one pass; other entities stay.
std::string XmlUnescape(std::string_view text);
// The action line of a task definition: its Command and Arguments.
std::string WinTaskXmlAction(std::string_view xml_bytes);
// The program and working folder of an action line; each empty when its
// pattern does not match.
Target ParseWinTaskAction(std::string_view action);

}  // namespace resident
