/*
 * Works on the entries of one folder by name. An OpenDir here remembers a path rather than holding
 * the folder itself, and each operation joins that path with a checked entry name and makes a
 * fresh system call. A null impl_ marks an object that was never opened or was moved from, and the
 * operations answer it with an error. Links are refused or treated as themselves unless the caller
 * of Open asks to follow them.
 */
#include "platform/dir_list.h"

#include "platform/windows/open_dir.h"
#include "platform/windows/wide.h"

namespace platform {


OpenDir::OpenDir() = default;
// Defaulted in this source and not in the class, since destroying impl_ needs the full Impl type.
OpenDir::~OpenDir() = default;
OpenDir::OpenDir(OpenDir&&) noexcept = default;
OpenDir& OpenDir::operator=(OpenDir&&) noexcept = default;

namespace {

// Passes d through if the path is a folder, and otherwise drops it and returns the error. The
// attributes read are those of the link itself, but a link made for a folder also has the
// directory attribute, so it passes the last test when following is allowed.
base::Result<OpenDir> Checked(const std::string& path, OpenDir d, Follow follow = Follow::kNoLinks) {
  DWORD attrs = GetFileAttributesW(win::Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::Error(GetLastError(), "open " + path);
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && follow == Follow::kNoLinks) {
    return base::Error::New("open " + path + ": 是一个链接，不跟进", "link");
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Error::New("open " + path + ": 不是目录", "not_dir");
  return d;
}

// Keeps an operation inside its folder: a separator or ".." would let the joined path reach
// elsewhere.
bool EntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

// Unlike JoinedPath in the block reader, this leaves "/" in the name as it is; callers pass
// checked names or text already converted.
std::string EntryPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return path;
}

// The error of a failed call on an entry, with the kinds callers test.
base::Error EntryError(DWORD code, const std::string& what) {
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return win::Error(code, what, "exists");
    case ERROR_PRIVILEGE_NOT_HELD: return win::Error(code, what, "permission");
    default: return win::Error(code, what);
  }
}

// Any leading separator counts, and so does a drive letter with a colon: "\x" and "C:\x" are
// absolute, "sub\x" is not.
bool AbsoluteTarget(std::string_view t) {
  return (!t.empty() && (t[0] == '/' || t[0] == '\\')) ||
         (t.size() >= 2 && t[1] == ':' && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')));
}

}  // namespace

base::Result<OpenDir> OpenDir::Open(const std::string& path, Follow follow) {
  OpenDir d;
  d.impl_ = std::make_unique<Impl>();
  d.impl_->path = path;
  return Checked(path, std::move(d), follow);
}

// The mode argument has no effect here; the new folder gets default security from the null
// attributes. The "exists" kind lets callers tell a taken name from other failures.
base::Error OpenDir::MakeChild(std::string_view name, std::uint32_t) const {
  if (!impl_ || !EntryName(name)) return base::Error::New("mkdir " + std::string(name) + ": 不是一个目录项名");
  std::string path = impl_->path;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  if (!CreateDirectoryW(win::Wide(path).c_str(), nullptr)) {
    const DWORD e = GetLastError();
    return win::Error(e, "mkdir " + std::string(name), e == ERROR_ALREADY_EXISTS ? "exists" : "");
  }
  return {};
}

// Links are not followed at the last name, whatever open mode is asked for.
base::Result<File> OpenDir::OpenFile(std::string_view name, OpenMode how, std::uint32_t mode) const {
  if (!impl_ || !EntryName(name)) return base::Error::New("open " + std::string(name) + ": 不是一个目录项名");
  std::string path = impl_->path;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  return File::Open(path, how, Follow::kNoLinks, mode);
}

base::Result<OpenDir> OpenDir::Child(std::string_view name) const {
  std::string n(name);
  if (!impl_ || n.empty() || n.find_first_of("/\\") != std::string::npos) {
    return base::Error::New("open " + n + ": 不是一个目录项名");
  }
  std::string path = impl_->path;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += n;
  OpenDir d;
  d.impl_ = std::make_unique<Impl>();
  d.impl_->path = path;
  return Checked(path, std::move(d));
}

// Replaces the contents of *out. If the listing breaks off midway, the entries read so far stay in
// *out alongside the returned error.
base::Error OpenDir::List(std::vector<DirEntry>* out) const {
  out->clear();
  if (!impl_) return base::Error::New("目录没有打开");
  std::string pattern = impl_->path;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(win::Wide(pattern).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // Ordinary folders list at least "." and "..", but the root of a drive does not, so an empty
    // root ends up here and counts as success.
    if (e == ERROR_FILE_NOT_FOUND) return {};
    return win::Error(e, "list " + impl_->path);
  }
  do {
    std::string name = win::Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    DirEntry d;
    d.name = std::move(name);
    // Tested before the directory attribute, because a link to a folder has both and must be
    // reported as a link.
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      d.kind = EntryKind::kLink;
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      d.kind = EntryKind::kDir;
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) {
      d.kind = EntryKind::kOther;
    } else {
      d.kind = EntryKind::kFile;
    }
    out->push_back(std::move(d));
  } while (FindNextFileW(h, &fd));
  // Read before FindClose, which may overwrite the last error. The loop also ends on real
  // failures, and this code alone tells them from the normal end.
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return win::Error(e, "list " + impl_->path);
  return {};
}

base::Result<FileInfo> OpenDir::Stat(std::string_view name) const {
  if (!impl_ || !EntryName(name)) return base::Error::New("stat " + std::string(name) + ": 不是一个目录项名");
  return StatPath(EntryPath(impl_->path, name), Follow::kNoLinks);
}

base::Result<std::string> OpenDir::ReadLink(std::string_view name) const {
  if (!impl_ || !EntryName(name)) return base::Error::New("readlink " + std::string(name) + ": 不是一个目录项名");
  return platform::ReadLink(EntryPath(impl_->path, name));
}

// Creates a symbolic link whose target need not exist. Windows keeps separate kinds of link for
// files and folders, so the target is looked up first to choose one; a missing target gets a file
// link.
base::Error OpenDir::MakeLink(std::string_view name, const std::string& target) const {
  if (!impl_ || !EntryName(name)) return base::Error::New("symlink " + std::string(name) + ": 不是一个目录项名");
  std::string t = target;
  // A stored target is not normalised when the link is resolved, so it must use backslashes.
  for (char& c : t) {
    if (c == '/') c = '\\';
  }
  // A relative target is resolved from the folder that holds the link, not from the current
  // directory: in C:\a, "sub/x" is looked up as C:\a\sub\x. The link itself still stores the
  // relative text.
  const std::string seen = AbsoluteTarget(t) ? t : EntryPath(impl_->path, t);
  const DWORD attrs = GetFileAttributesW(win::Wide(seen).c_str());
  // Lets accounts without the symbolic link privilege create links when developer mode is on;
  // otherwise the call may fail with the "permission" kind.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(win::Wide(EntryPath(impl_->path, name)).c_str(), win::Wide(t).c_str(), flags)) {
    return EntryError(GetLastError(), "symlink " + std::string(name));
  }
  return {};
}

base::Error OpenDir::HardLink(std::string_view name, const OpenDir& to, std::string_view link_name) const {
  if (!impl_ || !to.impl_ || !EntryName(name) || !EntryName(link_name)) {
    return base::Error::New("link " + std::string(name) + " " + std::string(link_name) + ": 不是一个目录项名");
  }
  const std::string from = EntryPath(impl_->path, name);
  const DWORD attrs = GetFileAttributesW(win::Wide(from).c_str());
  // If the attributes cannot be read, the code goes on and CreateHardLinkW supplies the error.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return base::Error::New("link " + std::string(name) + ": 是一个链接，不跟进", "link");
  }
  // The new name comes first and the existing file second. Both must be on the same volume.
  if (!CreateHardLinkW(win::Wide(EntryPath(to.impl_->path, link_name)).c_str(), win::Wide(from).c_str(), nullptr)) {
    return EntryError(GetLastError(), "link " + std::string(name) + " " + std::string(link_name));
  }
  return {};
}

// Both names are in this folder. An existing file at the new name is replaced, and the call waits
// until the move has reached the disk.
base::Error OpenDir::Rename(std::string_view from, std::string_view to) const {
  if (!impl_ || !EntryName(from) || !EntryName(to)) {
    return base::Error::New("rename " + std::string(from) + " " + std::string(to) + ": 不是一个目录项名");
  }
  if (!MoveFileExW(win::Wide(EntryPath(impl_->path, from)).c_str(), win::Wide(EntryPath(impl_->path, to)).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return EntryError(GetLastError(), "rename " + std::string(from) + " " + std::string(to));
  }
  return {};
}

base::Error OpenDir::Remove(std::string_view name) const {
  if (!impl_ || !EntryName(name)) return base::Error::New("remove " + std::string(name) + ": 不是一个目录项名");
  const std::wstring path = win::Wide(EntryPath(impl_->path, name));
  const DWORD attrs = GetFileAttributesW(path.c_str());
  // A link to a folder is removed as a folder entry; a real folder never.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return base::Error::New("remove " + std::string(name) + ": 是一个目录", "not_file");
    }
    // Removes the link entry alone and leaves the target folder and its contents; DeleteFileW
    // would fail on a link of this kind.
    if (!RemoveDirectoryW(path.c_str())) return EntryError(GetLastError(), "remove " + std::string(name));
    return {};
  }
  if (!DeleteFileW(path.c_str())) return EntryError(GetLastError(), "remove " + std::string(name));
  return {};
}

// Flushes nothing; success means just that the object is open.
base::Error OpenDir::Sync() const {
  if (!impl_) return base::Error::New("目录没有打开");
  return {};
}

// Tests whether a listing can be started, without reading it through. The large-fetch flag that
// List uses is left out, since the search is closed after the first entry.
base::Error CheckListable(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(win::Wide(EntryPath(path, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                              nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};  // listed, and empty
    return win::Error(e, "open " + path);
  }
  FindClose(h);
  return {};
}

}  // namespace platform
