// The line a shell runs when a program hands it a text and arguments, as
// git runs a setting whose value is a command (`sh -c 'VALUE "$@"' VALUE
// ARG…`): the arguments in place of $1… and $@, and the functions the text
// defines replaced at their calls by their bodies with the call's
// arguments. The command decision judges that line in place of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocab {

// What `sh -c 'TEXT "$@"' TEXT ARGS…` runs, as one line without function
// definitions or positional parameters. None when the text has a shape this
// reading does not follow exactly (a function defined in another form, a
// call whose arguments are not literal, a parameter it cannot place, an
// argument that the shell would split or glob where it stands unquoted);
// the caller then judges the text as written.
std::optional<std::string> ShellLineWithArgs(std::string_view text, const std::vector<std::string>& args);

}  // namespace vocab
