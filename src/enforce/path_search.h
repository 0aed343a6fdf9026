// Finding a command on a search list the way the exec guard needs it: one
// folder (the shim folder) is skipped, so that a shim finds the real program
// behind itself. The rules of the named system apply: its list separator,
// and on Windows the executable extensions and quoted list entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/os.h"

namespace enforce {

// The list split as the system does: at PathListSeparator(os); on Windows an
// entry in double quotes keeps its semicolons (the quotes are dropped).
std::vector<std::string> SplitPathList(std::string_view list, platform::Os os);

// PATHEXT read as the exec guard reads it: lower-cased, split at ";", each
// part trimmed, empty parts dropped, "." put in front of a part that lacks
// it; when nothing remains, .com .exe .bat .cmd.
std::vector<std::string> ParsePathExt(std::string_view value);
// The extensions tried on `os`: ParsePathExt(pathext) on Windows, none
// elsewhere (there the execute bit decides).
std::vector<std::string> ExecPathExts(platform::Os os, std::string_view pathext);

// The text from the last "." that no "/" or "\" follows is one of `exts`
// (compared without case).
bool HasExt(std::string_view name, const std::vector<std::string>& exts);

// Both paths cleaned, then compared (without case when `fold`); an empty
// path matches nothing.
bool SamePathDir(std::string_view a, std::string_view b, bool fold, platform::Os os);

// Looks `name` up in `dirs`, skipping empty entries and `exclude`. A name
// with a folder part is returned unchanged. With extensions, the name
// followed by each extension is tried (the bare name only when it already
// ends in one); without, a candidate must have an execute bit. Error text:
// "<name>: executable file not found in PATH" (kind "not_found").
base::Result<std::string> LookPathIn(std::string_view name, const std::vector<std::string>& dirs,
                                     std::string_view exclude, bool fold, const std::vector<std::string>& exts,
                                     platform::Os os);

// LookPathIn over SplitPathList(path_list) with the system's folding and
// extensions.
base::Result<std::string> LookPathExcluding(std::string_view name, std::string_view path_list,
                                            std::string_view exclude, platform::Os os = platform::HostOs(),
                                            std::string_view pathext = {});

// The folders of a search list in which a gate's commands are looked up:
// every folder but the shim folder (the real programs, not the shims); the
// workspace root, or "/", when none is left.
std::vector<std::string> GuardSearchDirs(std::string_view path_list, std::string_view shim_dir,
                                         std::string_view scope_root, platform::Os os);

// Both paths exist and name the same file (device and inode).
bool SameExecutableFile(const std::string& a, const std::string& b);

}  // namespace enforce
