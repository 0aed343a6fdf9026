/*
 * Carries out file work on Win32 handles and reports it in Unix terms such as mode bits, inode and
 * nanosecond times. A File owns one handle, with -1 meaning none, and passes it on when moved.
 * StatPath and File::Info share InfoOfHandle, so a path and an open file are described in the same
 * way. Failed system calls go through WinError, which adds the operation and path, and
 * GetLastError has to be read before another call can replace it.
 */
#include "platform/file.h"

#include <cstring>
#include <vector>

#include "platform/random.h"
#include "platform/windows/wide.h"

#include <winioctl.h>

namespace platform {
namespace {

// FILETIME counts 100 ns from 1601-01-01; Unix time from 1970-01-01.
constexpr std::int64_t kEpochDelta100ns = 116444736000000000LL;

HANDLE H(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// Gives an error a kind callers can test: "exists" for a name already taken, "link" for one that
// cannot be followed. Other codes pass an empty kind to win::Error.
base::Error WinError(DWORD code, std::string_view op, const std::string& path) {
  std::string kind;
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: kind = "exists"; break;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME: kind = "link"; break;
    default: break;
  }
  return win::Error(code, std::string(op) + " " + path, kind);
}

// Subtracting before multiplying keeps present-day values within 64 bits: one tick past the 1970
// mark gives 100 ns.
std::int64_t Nanos(std::int64_t ticks) { return (ticks - kEpochDelta100ns) * 100; }

std::int64_t Nanos(const FILETIME& t) {
  return Nanos((static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// Describes what the handle was opened on, so whether a link or its target is seen depends on the
// Follow flag used at opening.
base::Result<FileInfo> InfoOfHandle(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) return WinError(GetLastError(), "stat", path);
  FileInfo f;
  const DWORD a = bi.dwFileAttributes;
  // Tested before the folder bit because a junction carries both attributes and has to count as a
  // link.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
    f.kind = EntryKind::kLink;
  } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
    f.kind = EntryKind::kDir;
  } else {
    switch (GetFileType(h)) {
      case FILE_TYPE_DISK: f.kind = EntryKind::kFile; break;
      case FILE_TYPE_PIPE: f.special = SpecialFile::kFifo; break;
      case FILE_TYPE_CHAR: f.special = SpecialFile::kCharDevice; break;
      default: break;
    }
  }
  f.size = (static_cast<std::int64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  // Windows keeps only a read-only mark here, so a file shows 0666 or 0444, and a folder, with
  // 0111 added, 0777 or 0555.
  f.mode = (a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (f.kind == EntryKind::kDir) f.mode |= 0111;
  f.mtime_ns = Nanos(bi.ftLastWriteTime);
  FILE_BASIC_INFO basic{};
  // Where the change time cannot be read, the last write time stands in for it.
  f.ctime_ns = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ? Nanos(basic.ChangeTime.QuadPart)
                                                                                    : f.mtime_ns;
  f.device = bi.dwVolumeSerialNumber;
  // The two halves form the file index, which identifies a file only together with the volume
  // serial number in device.
  f.inode = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  f.links = bi.nNumberOfLinks;
  return f;
}

// A handle for looking at `path` (files and folders alike).
win::Handle OpenForQuery(const std::string& path, Follow follow) {
  // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW does not open folders.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (follow == Follow::kNoLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return win::Handle(CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 flags, nullptr));
}

// Turns an OpenMode into CreateFileW's access and disposition. kTruncate, kAppend and kReadWrite
// create a missing file, kCreateNew fails on an existing one, and the others need the file to be
// there.
void AccessAndDisposition(OpenMode how, DWORD* access, DWORD* disposition) {
  // FILE_WRITE_ATTRIBUTES is what File::SetMode needs on the handle; kRead does not ask for it.
  const DWORD attrs = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  switch (how) {
    case OpenMode::kRead:
      *access = GENERIC_READ | FILE_READ_ATTRIBUTES;
      *disposition = OPEN_EXISTING;
      return;
    case OpenMode::kWrite:
      *access = GENERIC_WRITE | attrs;
      *disposition = OPEN_EXISTING;
      return;
    // The file is opened with its content intact; File::Open empties it later, once the link check
    // has passed.
    case OpenMode::kTruncate:
      *access = GENERIC_WRITE | attrs;
      *disposition = OPEN_ALWAYS;
      return;
    // FILE_APPEND_DATA without the right to write data makes the system put each write at the end
    // of the file, wherever the position stands.
    case OpenMode::kAppend:
      *access = FILE_APPEND_DATA | SYNCHRONIZE | attrs;
      *disposition = OPEN_ALWAYS;
      return;
    case OpenMode::kCreateNew:
      *access = GENERIC_WRITE | attrs;
      *disposition = CREATE_NEW;
      return;
    case OpenMode::kReadWrite:
      *access = GENERIC_READ | GENERIC_WRITE | attrs;
      *disposition = OPEN_ALWAYS;
      return;
    case OpenMode::kAppendExisting:
      *access = FILE_APPEND_DATA | SYNCHRONIZE | attrs;
      *disposition = OPEN_EXISTING;
      return;
  }
}

// Six characters of a unique name.
std::string RandomPart() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = RandomBytes(6);
  std::string out(6, 'x');
  for (int i = 0; i < 6; ++i) {
    // If random bytes cannot be had, shifted tick counts fill in. A name need not be unique, since
    // the callers create it exclusively and try again when it is taken.
    const unsigned char b = bytes.ok() ? static_cast<unsigned char>((*bytes)[i]) : static_cast<unsigned char>(GetTickCount() >> i);
    // The size less the terminating zero is 62, so byte 200 picks index 14, the letter o.
    out[i] = kChars[b % (sizeof kChars - 1)];
  }
  return out;
}

// Joins C:\t and vt- into C:\t\vt-. An empty dir adds no separator, which leaves the name relative
// to the current folder rather than at the drive's root.
std::string Joined(const std::string& dir, std::string_view prefix) {
  std::string t = dir;
  if (!t.empty() && t.back() != '/' && t.back() != '\\') t += '\\';
  t += prefix;
  return t;
}

// Bounds the retries of MakeTempFile and MakeTempDir when names are already taken.
constexpr int kNameTries = 100;

}  // namespace

base::Result<FileInfo> StatPath(const std::string& path, Follow follow) {
  win::Handle h = OpenForQuery(path, follow);
  if (!h.valid()) return WinError(GetLastError(), follow == Follow::kLinks ? "stat" : "lstat", path);
  return InfoOfHandle(h.get(), path);
}

// INVALID_HANDLE_VALUE is -1 as an integer, so the same test covers a moved-from, closed or
// invalid File.
File::~File() {
  if (native_ != -1) CloseHandle(H(native_));
}

// The source gives up its handle, otherwise both destructors would close it.
File::File(File&& o) noexcept : native_(o.native_), path_(std::move(o.path_)) { o.native_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed first, or it would leak; the self-assignment test above
    // keeps this from closing the one being moved.
    if (native_ != -1) CloseHandle(H(native_));
    native_ = o.native_;
    path_ = std::move(o.path_);
    o.native_ = -1;
  }
  return *this;
}

base::Result<File> File::Open(const std::string& path, OpenMode how, Follow follow, std::uint32_t mode) {
  DWORD access = 0, disposition = 0;
  AccessAndDisposition(how, &access, &disposition);
  // The attribute matters only when the call creates the file; an existing file keeps its own.
  DWORD flags = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (follow == Follow::kNoLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(win::Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError(GetLastError(), "open", path);
  // From here f owns the handle, so the early returns below close it.
  File f(reinterpret_cast<std::intptr_t>(h), path);
  // With FILE_FLAG_OPEN_REPARSE_POINT the open succeeds on the link itself, so the link has to be
  // recognised afterwards and refused.
  if (follow == Follow::kNoLinks) {
    auto info = InfoOfHandle(h, path);
    if (info.ok() && info->kind == EntryKind::kLink) {
      return base::Error::New("open " + path + ": 是一个链接，不跟进", "link");
    }
  }
  // Comes after the link check, so a refused link has nothing cut off.
  if (how == OpenMode::kTruncate) {
    if (auto e = f.Truncate(0)) return e;
  }
  return f;
}

bool File::ok() const { return native_ != -1; }

base::Result<std::size_t> File::Read(char* buf, std::size_t n) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB. Callers have to accept
  // fewer bytes than they asked for.
  const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  if (!ReadFile(H(native_), buf, want, &got, nullptr)) {
    const DWORD e = GetLastError();
    // The end of a file and a pipe whose writer has gone both read as 0 bytes, not as errors.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return std::size_t{0};
    return WinError(e, "read", path_);
  }
  return static_cast<std::size_t>(got);
}

// Reads at an offset and leaves the file position where it was. On a synchronous handle ReadFile
// moves the position even when given an OVERLAPPED, hence the save before and the restore after.
base::Result<std::size_t> File::ReadAt(char* buf, std::size_t n, std::int64_t offset) {
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(H(native_), zero, &here, FILE_CURRENT)) return WinError(GetLastError(), "seek", path_);
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  const BOOL ok = ReadFile(H(native_), buf, want, &got, &ov);
  // Saved now, as the seek that restores the position could overwrite it.
  const DWORD e = ok ? 0 : GetLastError();
  SetFilePointerEx(H(native_), here, nullptr, FILE_BEGIN);
  if (!ok) {
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return WinError(e, "read", path_);
  }
  return static_cast<std::size_t>(got);
}

// Repeats until all the data is written. On an error part of the data may already be in the file,
// and the amount is not reported.
base::Error File::Write(std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t left = data.size() - off;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD put = 0;
    if (!WriteFile(H(native_), data.data() + off, want, &put, nullptr)) {
      return WinError(GetLastError(), "write", path_);
    }
    // A successful write of 0 bytes would otherwise repeat without end.
    if (put == 0) return base::Error::New("write " + path_ + ": 什么也没写进去");
    off += put;
  }
  return {};
}

base::Error File::Sync() {
  if (!FlushFileBuffers(H(native_))) return WinError(GetLastError(), "sync", path_);
  return {};
}

// Sets the size through the handle without using or moving the file position, which SetEndOfFile
// would depend on. A size beyond the current end extends the file.
base::Error File::Truncate(std::int64_t size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(H(native_), FileEndOfFileInfo, &eof, sizeof eof)) {
    return WinError(GetLastError(), "truncate", path_);
  }
  return {};
}

base::Error File::Seek(std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(H(native_), to, nullptr, FILE_BEGIN)) return WinError(GetLastError(), "seek", path_);
  return {};
}

base::Result<FileInfo> File::Info() const { return InfoOfHandle(H(native_), path_); }

base::Error File::SetMode(std::uint32_t mode) {
  FILE_BASIC_INFO bi{};
  if (!GetFileInformationByHandleEx(H(native_), FileBasicInfo, &bi, sizeof bi)) {
    return WinError(GetLastError(), "chmod", path_);
  }
  if (mode & 0200) {
    bi.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  } else {
    bi.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  }
  // Zero in FILE_BASIC_INFO means "leave the attributes alone", so clearing a lone read-only mark
  // needs FILE_ATTRIBUTE_NORMAL to take effect.
  if (bi.FileAttributes == 0) bi.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(H(native_), FileBasicInfo, &bi, sizeof bi)) {
    return WinError(GetLastError(), "chmod", path_);
  }
  return {};
}

base::Error File::Close() {
  if (native_ == -1) return {};
  HANDLE h = H(native_);
  // Cleared before the close, so the destructor does not close the handle again even when
  // CloseHandle fails. A second Close returns success.
  native_ = -1;
  if (!CloseHandle(h)) return WinError(GetLastError(), "close", path_);
  return {};
}

// CREATE_NEW makes the check for a free name and the creation one step, so two processes cannot
// get the same file.
base::Result<File> MakeTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  const std::string head = Joined(dir, prefix);
  DWORD last = 0;
  for (int i = 0; i < kNameTries; ++i) {
    std::string name = head + RandomPart() + std::string(suffix);
    HANDLE h = CreateFileW(win::Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES |
                                                        FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return File::Adopt(reinterpret_cast<std::intptr_t>(h), name);
    last = GetLastError();
    // Only a taken name is worth another try; a missing folder or denied access would fail the
    // same way each time.
    if (last != ERROR_FILE_EXISTS && last != ERROR_ALREADY_EXISTS) return WinError(last, "open", name);
  }
  // Reached when every try met a taken name; XXXXXX stands for the random part in the message.
  return WinError(last, "open", head + "XXXXXX" + std::string(suffix));
}

// The new folder inherits the access list of its parent (the user's own
// under the profile's temporary folder).
base::Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  const std::string head = Joined(dir, prefix);
  DWORD last = 0;
  for (int i = 0; i < kNameTries; ++i) {
    std::string name = head + RandomPart();
    if (CreateDirectoryW(win::Wide(name).c_str(), nullptr)) return name;
    last = GetLastError();
    // As with files, only a taken name leads to another try.
    if (last != ERROR_ALREADY_EXISTS) return WinError(last, "mkdtemp", name);
  }
  return WinError(last, "mkdtemp", head + "XXXXXX");
}

// The mode is ignored; with null security attributes the folder takes its access list from its
// parent.
base::Error MakeDir(const std::string& path, std::uint32_t) {
  if (!CreateDirectoryW(win::Wide(path).c_str(), nullptr)) return WinError(GetLastError(), "mkdir", path);
  return {};
}

base::Error MakeFifo(const std::string& path, std::uint32_t) {
  return base::Error::New("mkfifo " + path + ": 这个系统上没有命名管道文件", "unsupported");
}

base::Error RemoveFile(const std::string& path) {
  if (!DeleteFileW(win::Wide(path).c_str())) return WinError(GetLastError(), "remove", path);
  return {};
}

base::Error HardLink(const std::string& existing, const std::string& link_path) {
  // CreateHardLinkW takes the new name first, the reverse of this function's order.
  if (!CreateHardLinkW(win::Wide(link_path).c_str(), win::Wide(existing).c_str(), nullptr)) {
    return WinError(GetLastError(), "link " + existing, link_path);
  }
  return {};
}

// Opens the path with links followed and asks the system for the final name of what was opened, so
// the path has to exist.
base::Result<std::string> RealPath(const std::string& path) {
  win::Handle h = OpenForQuery(path, Follow::kLinks);
  if (!h.valid()) return WinError(GetLastError(), "realpath", path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return WinError(GetLastError(), "realpath", path);
    // On success n leaves out the terminating zero and is less than the buffer size. Otherwise n
    // is the size needed, and the loop asks again with a larger buffer.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  std::string out = win::Narrow(buf);
  // Turns \\?\UNC\srv\share into \\srv\share. This test comes first because the shorter prefix
  // below matches such paths too and would leave UNC\srv\share.
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + out.substr(8);
  if (out.rfind("\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

namespace {

// The part of the system's reparse data that symbolic links and junctions
// carry (the driver kit's REPARSE_DATA_BUFFER, which mingw leaves out).
struct LinkReparseData {
  // The fields match the system's byte layout, 16 bytes without padding, because ReadLink copies
  // raw data over them.
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};

}  // namespace

// Opens the link itself and reads its stored target, which is not resolved and need not exist.
base::Result<std::string> ReadLink(const std::string& path) {
  win::Handle h(CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return WinError(GetLastError(), "readlink", path);
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                       &got, nullptr)) {
    return WinError(GetLastError(), "readlink", path);
  }
  LinkReparseData head{};
  // The header is copied out only once that many bytes are known to have arrived.
  if (got < sizeof head) return base::Error::New("readlink " + path + ": 不是一个链接");
  std::memcpy(&head, buf.data(), sizeof head);
  // Symbolic links carry a flags word before their names; junctions do not.
  std::size_t names = sizeof head;
  // Name offsets count from the end of the fixed part: byte 20 for a symbolic link, byte 16 for a
  // junction.
  if (head.tag == IO_REPARSE_TAG_SYMLINK) {
    names += sizeof(ULONG);
  } else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return base::Error::New("readlink " + path + ": 不是一个链接");
  }
  const bool print = head.print_length > 0;
  const std::size_t off = names + (print ? head.print_offset : head.substitute_offset);
  const std::size_t len = print ? head.print_length : head.substitute_length;
  // The offsets and lengths come from the reparse data, so they are checked against the bytes
  // received before the copy.
  if (off + len > got) return base::Error::New("readlink " + path + ": 链接数据不完整");
  // Lengths are in bytes and wchar_t is 2 bytes on Windows, so 8 bytes give 4 characters.
  std::wstring target(len / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf.data() + off, len);
  return win::Narrow(target);
}

}  // namespace platform
