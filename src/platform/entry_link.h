// An entry of one folder made to stand for an entry elsewhere: a Runtime's
// home of our own that reaches the user's own files, so that the Runtime
// keeps its login, sessions and settings while the few files we write
// there stay ours. And the removal of such a folder, which never reaches
// through an entry into what it stands for.
//
// POSIX: a symbolic link. Windows, where a symbolic link needs a privilege
// most users lack: a directory junction for a folder; for a file a hard
// link (the program's in-place rewrites, a refreshed login among them,
// land in the user's file), or a copy where no hard link can be made
// (another volume, a file system without them) or where the file is
// read-only (its read-only mark is shared by every name of the file, and
// removing a name of it would take the mark off the user's file).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/entry_kind.h"
#include "platform/os.h"

namespace platform {

enum class LinkForm { kSymbolic, kJunction, kHardLink, kCopy };

std::string_view LinkFormName(LinkForm form);

// The forms tried, in order, on `os` for a target that is (with its links
// followed) of kind `target`; `read_only` when the target is a file that
// may not be written. None for anything but a file or a folder.
std::vector<LinkForm> LinkFormsFor(Os os, EntryKind target, bool read_only);

// Makes the entry `link` (whose name must be free) in the form `form`
// for `target`, or fails with nothing left at `link`.
using MakeLinkFn = std::function<base::Error(LinkForm form, const std::string& target, const std::string& link)>;

// Tries `forms` in order with `make`; the first that works. When none does,
// an error naming each form's failure, of their kind when they share one
// ("unsupported" when no form was offered).
base::Result<LinkForm> MakeFirstLinkForm(const std::vector<LinkForm>& forms, const std::string& target,
                                         const std::string& link, const MakeLinkFn& make);

// This system's own making of one form (forms of other systems: kind
// "unsupported"). A form the system answers made but left no entry for
// counts as failed.
base::Error MakeLinkForm(LinkForm form, const std::string& target, const std::string& link);

// Makes `link` stand for the existing `target` with the first form of
// LinkFormsFor this system can make there; which one it made.
base::Result<LinkForm> LinkEntry(const std::string& target, const std::string& link);

// Removes the folder `path` with everything in it without ever entering a
// link or junction: such an entry is removed itself and what it stands for
// is left alone; a hard link loses only its own name. An entry that cannot
// be removed (one the system follows without showing it as a link among
// them) stops nothing else and is named in the error; a missing folder is
// no error.
base::Error RemoveTree(const std::string& path);

}  // namespace platform
