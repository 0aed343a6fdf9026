#include "platform/dir_list.h"

#include "platform/windows/open_dir.h"
#include "platform/windows/wide.h"

namespace platform {


OpenDir::OpenDir() = default;
OpenDir::~OpenDir() = default;
OpenDir::OpenDir(OpenDir&&) noexcept = default;
OpenDir& OpenDir::operator=(OpenDir&&) noexcept = default;

namespace {

base::Result<OpenDir> Checked(const std::string& path, OpenDir d, Follow follow = Follow::kNoLinks) {
  DWORD attrs = GetFileAttributesW(win::Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::Error(GetLastError(), "open " + path);
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && follow == Follow::kNoLinks) {
    return base::Error::New("open " + path + ": 是一个链接，不跟进", "link");
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Error::New("open " + path + ": 不是目录", "not_dir");
  return d;
}

bool EntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

base::Result<OpenDir> OpenDir::Open(const std::string& path, Follow follow) {
  OpenDir d;
  d.impl_ = std::make_unique<Impl>();
  d.impl_->path = path;
  return Checked(path, std::move(d), follow);
}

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
    if (e == ERROR_FILE_NOT_FOUND) return {};
    return win::Error(e, "list " + impl_->path);
  }
  do {
    std::string name = win::Narrow(fd.cFileName);
    if (name == "." || name == "..") continue;
    DirEntry d;
    d.name = std::move(name);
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
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return win::Error(e, "list " + impl_->path);
  return {};
}

}  // namespace platform
