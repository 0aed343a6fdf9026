// Folders read in large blocks (with each entry's times, size and identity
// from the listing itself) and their entries examined one at a time, for
// walks of whole trees.
#include <cstring>
#include <memory>

#include "platform/dir_list.h"
#include "platform/windows/open_dir.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

// FILETIME ticks (100 ns from 1601-01-01) as nanoseconds since 1970-01-01.
std::int64_t BlockNanos(const LARGE_INTEGER& t) { return (t.QuadPart - 116444736000000000LL) * 100; }

// Joins with one backslash and turns "/" inside the name into a backslash: "C:\" and "a/b" give
// "C:\a\b".
std::string JoinedPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  for (char c : name) path += c == '/' ? '\\' : c;
  return path;
}

// The entry at `path` is a folder that is no reparse point.
base::Error PlainFolder(const std::string& path, const std::string& rel) {
  const DWORD attrs = GetFileAttributesW(win::Wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::Error(GetLastError(), "open " + rel);
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return base::Error::New("open " + rel + ": 是一个链接，不跟进", "link");
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Error::New("open " + rel + ": 不是目录", "not_dir");
  return {};
}

// Accepts a relative path of plain names separated by "/". "a/b" passes; "/a", "a//b" and "a/"
// fail on an empty part, and ".." fails because it could climb out. A backslash would be a second
// separator, and a colon could name a drive or a stream, so both are refused.
bool CleanNames(const std::string& rel) {
  if (rel.empty()) return false;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = rel.find('/', i);
    const std::string_view part = std::string_view(rel).substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (part.empty() || part == "." || part == ".." || part.find_first_of("\\:") != std::string_view::npos) {
      return false;
    }
    if (j == std::string::npos) return true;
    i = j + 1;
  }
}

}  // namespace

struct DirBlock::Impl {
  // Held as 64-bit words because the records contain 64-bit fields and need that alignment; 65536
  // bytes make 8192 words.
  std::unique_ptr<std::uint64_t[]> bytes{new std::uint64_t[kBlockBytes / sizeof(std::uint64_t)]};
  bool filled = false;
  std::size_t at = 0;
  bool last = false;  // the entry at `at` is the block's last
  std::uint64_t volume = 0;
  std::string name;
  FileInfo info;
};

DirBlock::DirBlock() : impl_(std::make_unique<Impl>()) {}
DirBlock::~DirBlock() = default;

// Hands out the entries of the block that OpenDir::ReadBlock filled, one per call. The name and
// info pointers in the result refer to storage inside the block, which the next call overwrites,
// so a caller must copy what it wants to keep.
bool DirBlock::Next(DirBlockEntry* e) {
  Impl& b = *impl_;
  const char* buf = reinterpret_cast<const char*>(b.bytes.get());
  while (b.filled && !b.last) {
    const auto* d = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + b.at);
    // The position moves on before the record is used; d still points at the current one, so the
    // skip below cannot stall the loop.
    if (d->NextEntryOffset == 0) b.last = true;
    else b.at += d->NextEntryOffset;
    // The name has no terminating null, and its length is given in bytes.
    const std::wstring_view wname(d->FileName, d->FileNameLength / sizeof(wchar_t));
    if (wname == L"." || wname == L"..") continue;
    b.name = win::Narrow(wname);
    FileInfo& f = b.info;
    f = FileInfo{};
    const DWORD a = d->FileAttributes;
    // A link or junction to a folder carries the directory attribute too, so the reparse test must
    // come first or a walk would descend into it.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) f.kind = EntryKind::kLink;
    else if (a & FILE_ATTRIBUTE_DIRECTORY) f.kind = EntryKind::kDir;
    else if (a & FILE_ATTRIBUTE_DEVICE) f.kind = EntryKind::kOther;
    else f.kind = EntryKind::kFile;
    f.size = d->EndOfFile.QuadPart;
    // Modes are made up from the read-only attribute: a writable file gets 0666, a read-only
    // folder 0444 plus 0111, which is 0555.
    f.mode = (a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    if (f.kind == EntryKind::kDir) f.mode |= 0111;
    f.mtime_ns = BlockNanos(d->LastWriteTime);
    f.ctime_ns = BlockNanos(d->ChangeTime);
    f.device = b.volume;
    f.inode = static_cast<std::uint64_t>(d->FileId.QuadPart);
    f.links = 1;  // the listing does not say
    e->name = b.name.c_str();
    e->kind = f.kind;
    e->kind_known = true;
    e->info = &f;
    return true;
  }
  return false;
}

// Makes an OpenDir for a folder further down. For "a/b/c" it checks a, then a\b, then a\b\c, and
// stops at the first that is missing, a link or not a folder. The result holds just the path; no
// handle is opened until ReadBlock needs one.
base::Result<OpenDir> OpenDir::Below(const std::string& rel) const {
  if (!impl_) return base::Error::New("open " + rel + ": 目录没有打开");
  if (!CleanNames(rel)) return base::Error::New("open " + rel + ": 不是目录下的路径");
  // Every folder on the way is looked at: none may be a reparse point.
  std::string path = impl_->path;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = rel.find('/', i);
    path = JoinedPath(path, std::string_view(rel).substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (base::Error err = PlainFolder(path, rel); !err.ok()) return err;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  OpenDir d;
  d.impl_ = std::make_unique<Impl>();
  d.impl_->path = std::move(path);
  return d;
}

base::Result<File> OpenDir::OpenFileBelow(const std::string& rel, OpenMode how) const {
  if (!impl_) return base::Error::New("open " + rel + ": 目录没有打开");
  if (!CleanNames(rel)) return base::Error::New("open " + rel + ": 不是目录下的路径");
  const std::size_t slash = rel.rfind('/');
  // A single name has no folder on the way to check. Otherwise Below checks the parents, and
  // OpenFile handles the last name without following links.
  if (slash == std::string::npos) return OpenFile(rel, how);
  auto dir = Below(rel.substr(0, slash));
  if (!dir.ok()) return dir.error();
  return dir->OpenFile(rel.substr(slash + 1), how);
}

// Reads the next block of the listing; false means the end. The listing handle stays open in impl_
// and keeps the position between calls, so each call continues after the last. A block may hold
// nothing but "." and "..", so a caller must go on until false here, not until Next yields
// nothing.
base::Result<bool> OpenDir::ReadBlock(DirBlock* block) const {
  DirBlock::Impl& b = *block->impl_;
  // Cleared before anything can fail, so after an error or the end Next returns false instead of
  // repeating old entries.
  b.filled = false;
  b.at = 0;
  b.last = false;
  if (!impl_) return base::Error::New("目录没有打开");
  if (!impl_->listing.valid()) {
    // Backup semantics are required to open a folder at all; the reparse flag opens a link itself
    // and not its target.
    impl_->listing = win::Handle(CreateFileW(win::Wide(impl_->path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
    if (!impl_->listing.valid()) return win::Error(GetLastError(), "list " + impl_->path);
    BY_HANDLE_FILE_INFORMATION bi{};
    if (GetFileInformationByHandle(impl_->listing.get(), &bi)) impl_->volume = bi.dwVolumeSerialNumber;
  }
  b.volume = impl_->volume;
  if (!GetFileInformationByHandleEx(impl_->listing.get(), FileIdBothDirectoryInfo, b.bytes.get(), kBlockBytes)) {
    const DWORD e = GetLastError();
    if (e == ERROR_NO_MORE_FILES) return false;
    return win::Error(e, "list " + impl_->path);
  }
  b.filled = true;
  return true;
}

// Gives no reason for a failure and leaves *out unchanged in that case.
bool OpenDir::StatEntry(const char* name, FileInfo* out) const {
  if (!impl_) return false;
  auto info = StatPath(JoinedPath(impl_->path, name), Follow::kNoLinks);
  if (!info.ok()) return false;
  *out = *info;
  return true;
}

base::Result<FileInfo> OpenDir::Info() const {
  if (!impl_) return base::Error::New("目录没有打开");
  return StatPath(impl_->path, Follow::kNoLinks);
}

// An OpenDir that is not open gives a reference with an empty path, which the folder watcher's Add
// refuses.
DirRef OpenDir::Ref() const { return DirRef::Named(impl_ ? impl_->path : std::string()); }

}  // namespace platform
