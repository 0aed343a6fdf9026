// The verb table of the `workspace` command and the texts built from it.
#pragma once

#include <string>
#include <string_view>

namespace workspaces {

// "list|use|relocate · detach|archive|restore|delete · remote|recover".
std::string WorkspaceVerbNames();
// The help of the `workspace` command (no final line break).
std::string WorkspaceLifecycleUsage();

// Columns of a text: 2 for East Asian wide characters, 1 for every other
// character (an invalid byte counts as one character).
int DisplayWidth(std::string_view s);
// The text followed by blanks up to `width` columns; never cut.
std::string PadDisplay(std::string_view s, int width);

}  // namespace workspaces
