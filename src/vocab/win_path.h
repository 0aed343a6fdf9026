// Windows paths read by the system's own rules, lexically: which form a
// path has, where it lies once made absolute against a folder, and whether
// one path lies in another. Nothing here asks the file system.
#pragma once

#include <string>
#include <string_view>

namespace vocab {

enum class WinPathForm {
  kRelative,       // "a\b": below the working folder
  kAbsolute,       // "C:\a", "C:/a", "\\server\share\a", "\\?\C:\a"
  kDriveRelative,  // "C:a", "C:": below that drive's own working folder
  kRootRelative,   // "\a", "/a": below the root of the working folder's drive
};

WinPathForm WinFormOf(std::string_view path);

// The path made absolute and cleaned as Windows itself does it: '/' is a
// separator, "." and ".." are taken lexically and never climb above the
// root ("C:\" or "\\server\share\"), a trailing dot or space of an element
// is dropped, "\\?\C:\" and "\\?\UNC\server\share\" read as their plain
// forms. A relative form is placed against `base` (the working folder): a
// root-relative path on its root, a drive-relative one below it when it
// names the same drive. A path that cannot be placed (no absolute base, or
// a drive-relative path of another drive, whose working folder is not
// known) comes back cleaned but not absolute, so it lies in no folder.
std::string WinFullPath(std::string_view path, std::string_view base = {});

// The length of the root of an absolute path as WinFullPath writes it:
// 3 for "C:\", the length of "\\server\share\"; 0 for any other form.
std::size_t WinRootLength(std::string_view full);

// `path` is `root` or lies below it, both read as Windows paths: case and
// separators do not count, and only whole elements match ("C:\ws" does not
// hold "C:\ws2"). Relative forms are compared as they stand.
bool WinPathUnder(std::string_view root, std::string_view path);

}  // namespace vocab
