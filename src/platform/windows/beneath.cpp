// Files beneath a folder on Windows. Every name is opened by the system's
// own call relative to its parent's handle (NtCreateFile with the parent as
// the root of the name), never by a joined path: no name is read as a drive,
// a device or a UNC share, and no step can climb out of the folder. Each
// step opens the link itself (FILE_OPEN_REPARSE_POINT) and is refused when
// it carries a reparse point (symbolic link, junction, mount point, any
// other); and the final path of what was opened must be its parent's final
// path and the name, which also catches links that a file system follows
// without showing a reparse point (wine's view of POSIX symbolic links).
// Folders have no permission bits here: the modes asked for are kept only as
// the read-only attribute of a file without a write bit.
#include "platform/beneath.h"

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/windows/wide.h"

namespace platform {
namespace {

constexpr NTSTATUS kNtStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kNtStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS kNtStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kNtStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS kNtStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
constexpr NTSTATUS kNtStatusStoppedOnSymlink = static_cast<NTSTATUS>(0x8000002DL);
constexpr NTSTATUS kNtStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kNtStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS kNtStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);

constexpr ULONG kBeneathShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kBeneathFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kBeneathNoFollow = FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT;

base::Error BeneathBadName(const std::string& part) { return base::Error::New("路径含有非法的一节：" + part, "bad_path"); }

base::Error BeneathLinkError(const std::string& shown) { return base::Error::New(shown + " 是符号链接", "link"); }

base::Error BeneathNtError(NTSTATUS st, const std::string& what) {
  std::string kind;
  if (st == kNtStatusObjectNameNotFound || st == kNtStatusObjectPathNotFound) kind = "not_found";
  if (st == kNtStatusNotADirectory) kind = "not_dir";
  if (st == kNtStatusStoppedOnSymlink) kind = "link";
  return win::Error(RtlNtStatusToDosError(st), what, kind);
}

// One name of a relative path as Windows would take it: no separators of
// its own, no drive or stream (":"), no "." or "..", nothing the file
// systems refuse or silently drop (a trailing dot or space).
bool CleanWindowsName(const std::string& part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.back() == '.' || part.back() == ' ') return false;
  for (unsigned char c : part) {
    if (c < 0x20 || std::strchr("\\:*?\"<>|", c) != nullptr) return false;
  }
  return true;
}

// The names of `rel`. A leading "/" (a path from the drive's root) is
// refused; empty names between separators are skipped, as on POSIX.
base::Result<std::vector<std::string>> BeneathNames(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return BeneathBadName(std::string(rel));
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) {
      out.emplace_back(rel.substr(i, j - i));
      if (!CleanWindowsName(out.back())) return BeneathBadName(out.back());
    }
    i = j + 1;
  }
  return out;
}

std::string BeneathJoined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "" : "/") + parts[i];
  return out;
}

// Opens `name` relative to the folder `dir`, never following a reparse point.
NTSTATUS OpenBelow(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                ULONG attributes, win::Handle* out) {
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name.c_str());
  us.Length = us.MaximumLength = static_cast<USHORT>(std::min<std::size_t>(name.size() * sizeof(wchar_t), 0xFFFE));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = NtCreateFile(&h, access, &oa, &io, nullptr, attributes, kBeneathShare, disposition,
                             options | kBeneathNoFollow, nullptr, 0);
  if (NT_SUCCESS(st)) out->reset(h);
  return st;
}

// The path the system gives for what `h` names, for comparisons only.
std::wstring FinalPathOf(HANDLE h) {
  for (DWORD how : {DWORD{VOLUME_NAME_DOS}, DWORD{VOLUME_NAME_NT}}) {
    std::wstring buf(512, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), how);
    if (n >= buf.size()) {
      buf.resize(n + 1);
      n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), how);
    }
    if (n > 0 && n < buf.size()) {
      buf.resize(n);
      return buf;
    }
  }
  return {};
}

bool SameTextNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
}

// Whether `child`, opened as `name` in the folder whose final path is
// `parent`, is that very entry (and not what a link led to).
bool StaysBelow(HANDLE child, const std::wstring& parent, const std::wstring& name) {
  if (parent.empty()) return false;
  std::wstring expected = parent;
  if (expected.back() != L'\\') expected += L'\\';
  expected += name;
  return SameTextNoCase(FinalPathOf(child), expected);
}

struct BeneathFacts {
  DWORD attributes = 0;
  int64_t size = 0;
  bool link = false;  // a reparse point, or a link followed without one
};

base::Result<BeneathFacts> BeneathFactsOf(HANDLE h, const std::wstring& parent, const std::wstring& name, const std::string& shown) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
    return win::Error(GetLastError(), "stat " + shown);
  }
  BeneathFacts f;
  f.attributes = tag.FileAttributes;
  f.link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !StaysBelow(h, parent, name);
  FILE_STANDARD_INFO std_info{};
  if (!f.link && !(f.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      GetFileInformationByHandleEx(h, FileStandardInfo, &std_info, sizeof std_info)) {
    f.size = std_info.EndOfFile.QuadPart;
  }
  return f;
}

BeneathEntry BeneathEntryOf(std::string name, const BeneathFacts& f) {
  BeneathEntry e;
  e.name = std::move(name);
  e.kind = f.link                                       ? EntryKind::kLink
           : (f.attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::kDir
                                                        : EntryKind::kFile;
  e.size = e.kind == EntryKind::kFile ? f.size : 0;
  e.mode = (f.attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (e.kind == EntryKind::kDir) e.mode |= 0111;
  return e;
}

// A folder on the way, with its final path for the next step's check.
struct BeneathFolder {
  win::Handle h;
  std::wstring path;
};

base::Result<BeneathFolder> DupBeneathFolder(HANDLE root) {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), root, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return win::Error(GetLastError(), "dup");
  }
  BeneathFolder f{win::Handle(dup), {}};
  f.path = FinalPathOf(dup);
  if (f.path.empty()) return win::Error(GetLastError(), "final path");
  return f;
}

// Opens the folder `name` below `cur`: made when missing with `make`.
// Kinds: "link" for a link, "not_dir" for anything but a folder.
base::Result<BeneathFolder> StepBelow(const BeneathFolder& cur, const std::string& name, bool make, const std::string& shown,
                              bool* made = nullptr) {
  const std::wstring wname = win::Wide(name);
  win::Handle h;
  NTSTATUS st = 0;
  if (make) {
    st = OpenBelow(cur.h.get(), wname, kBeneathFolderAccess | READ_CONTROL, FILE_CREATE, FILE_DIRECTORY_FILE,
                FILE_ATTRIBUTE_NORMAL, &h);
    if (NT_SUCCESS(st) && made != nullptr) *made = true;
  }
  if (!make || st == kNtStatusObjectNameCollision) {
    // Opened without asking for a folder, so that a link to a file or a file
    // is told apart from a missing name.
    st = OpenBelow(cur.h.get(), wname, kBeneathFolderAccess | READ_CONTROL, FILE_OPEN, 0, 0, &h);
  }
  if (!NT_SUCCESS(st)) return BeneathNtError(st, (make ? "mkdir " : "open ") + shown);
  auto facts = BeneathFactsOf(h.get(), cur.path, wname, shown);
  if (!facts.ok()) return facts.error();
  if (facts->link) return BeneathLinkError(shown);
  if (!(facts->attributes & FILE_ATTRIBUTE_DIRECTORY)) return base::Error::New(shown + " 不是目录", "not_dir");
  std::wstring path = FinalPathOf(h.get());
  return BeneathFolder{std::move(h), std::move(path)};
}

// Opens the folder made of `parts[0..count)` below `root`, one name at a
// time. With `make`, missing folders are created.
base::Result<BeneathFolder> WalkBeneath(HANDLE root, const std::vector<std::string>& parts, std::size_t count, bool make) {
  auto cur = DupBeneathFolder(root);
  if (!cur.ok()) return cur.error();
  for (std::size_t i = 0; i < count; ++i) {
    auto next = StepBelow(*cur, parts[i], make, BeneathJoined(parts, i + 1));
    if (!next.ok()) return next.error();
    cur = std::move(next);
  }
  return cur;
}

base::Error DeleteWhenClosed(HANDLE h, const std::string& shown) {
  FILE_DISPOSITION_INFO d{};
  d.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) {
    return win::Error(GetLastError(), "remove " + shown);
  }
  return {};
}

// The extended rename's request (FileRenameInformationEx), which mingw's
// headers leave out: flags in place of the plain request's boolean.
struct RenameRequestEx {
  ULONG flags;
  HANDLE root;
  ULONG name_bytes;
  WCHAR name[1];
};
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenameIgnoreReadOnly = 0x40;
constexpr int kFileRenameInformationEx = 65;

// Renames the open file `h` to `name` in the folder `dir`, replacing what
// is there (a link is replaced itself, a folder is not replaced). A
// read-only target is replaced as on POSIX, where the bit guards content,
// not the name; where the system lacks the extended rename it refuses one.
NTSTATUS RenameBelow(HANDLE h, HANDLE dir, const std::wstring& name) {
  const std::size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(offsetof(RenameRequestEx, name) + bytes + sizeof(wchar_t));
  auto* ex = reinterpret_cast<RenameRequestEx*>(buf.data());
  ex->flags = kRenameReplaceIfExists | kRenameIgnoreReadOnly;
  ex->root = dir;
  ex->name_bytes = static_cast<ULONG>(bytes);
  std::memcpy(ex->name, name.data(), bytes);
  IO_STATUS_BLOCK io{};
  NTSTATUS st = NtSetInformationFile(h, &io, ex, static_cast<ULONG>(buf.size()),
                                     static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformationEx));
  if (st != kNtStatusInvalidInfoClass && st != kNtStatusNotImplemented && st != kNtStatusInvalidParameter) return st;
  std::vector<unsigned char> plain(offsetof(FILE_RENAME_INFORMATION, FileName) + bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(plain.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<ULONG>(bytes);
  std::memcpy(info->FileName, name.data(), bytes);
  return NtSetInformationFile(h, &io, info, static_cast<ULONG>(plain.size()), FileRenameInformation);
}

// The owner of `h`, or empty where the file system keeps none.
std::vector<unsigned char> FileOwnerSid(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<unsigned char> out;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) ==
          ERROR_SUCCESS &&
      owner != nullptr && IsValidSid(owner)) {
    auto* p = static_cast<unsigned char*>(owner);
    out.assign(p, p + GetLengthSid(owner));
  }
  if (sd != nullptr) LocalFree(sd);
  return out;
}

// This process's user and the owner it gives new files (the
// administrators' group for an elevated process).
std::vector<std::vector<unsigned char>> ProcessOwnerSids() {
  std::vector<std::vector<unsigned char>> out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
  win::Handle held(token);
  for (TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
    DWORD n = 0;
    GetTokenInformation(token, what, nullptr, 0, &n);
    std::vector<unsigned char> buf(n);
    if (n == 0 || !GetTokenInformation(token, what, buf.data(), n, &n)) continue;
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    if (sid == nullptr || !IsValidSid(sid)) continue;
    auto* p = static_cast<unsigned char*>(sid);
    out.emplace_back(p, p + GetLengthSid(sid));
  }
  return out;
}

}  // namespace

// --- reader ---------------------------------------------------------------

struct BeneathReader::Impl {
  win::Handle h;
};

BeneathReader::BeneathReader() = default;
BeneathReader::~BeneathReader() = default;
BeneathReader::BeneathReader(BeneathReader&&) noexcept = default;
BeneathReader& BeneathReader::operator=(BeneathReader&&) noexcept = default;

base::Result<std::size_t> BeneathReader::Read(char* buf, std::size_t n) {
  if (!impl_) return base::Error::New("read: file not open");
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(impl_->h.get(), buf, want, &got, nullptr)) {
    const DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return win::Error(e, "read");
  }
  return static_cast<std::size_t>(got);
}

std::optional<std::size_t> BeneathReader::SizeNow() const {
  LARGE_INTEGER size{};
  if (!impl_ || !GetFileSizeEx(impl_->h.get(), &size) || size.QuadPart < 0) return std::nullopt;
  return static_cast<std::size_t>(size.QuadPart);
}

// --- writer ---------------------------------------------------------------

struct BeneathWriter::Impl {
  win::Handle dir;
  win::Handle file;
  std::wstring name;
  std::string shown;
  bool done = false;
  ~Impl() {
    if (!done && file.valid()) (void)DeleteWhenClosed(file.get(), shown);
  }
};

BeneathWriter::BeneathWriter() = default;
BeneathWriter::~BeneathWriter() = default;
BeneathWriter::BeneathWriter(BeneathWriter&&) noexcept = default;
BeneathWriter& BeneathWriter::operator=(BeneathWriter&&) noexcept = default;

void BeneathWriter::Abandon() { impl_.reset(); }

base::Error BeneathWriter::Write(std::string_view data) {
  if (!impl_ || !impl_->file.valid()) return base::Error::New("write: file not open");
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(impl_->file.get(), data.data(), want, &n, nullptr)) {
      return win::Error(GetLastError(), "write " + impl_->shown);
    }
    if (n == 0) return base::Error::New("write " + impl_->shown + ": 没有写入任何字节");
    data.remove_prefix(n);
  }
  return {};
}

base::Error BeneathWriter::Commit() {
  if (!impl_ || !impl_->file.valid()) return base::Error::New("commit: file not open");
  // The part file is renamed through its own handle, relative to the
  // folder's handle: the target may have turned into a link or a folder
  // since Create looked, but a rename replaces a link itself and fails on a
  // folder, so nothing outside is touched either way. On failure the part
  // file is removed as the writer goes. The content is flushed first: a
  // user's files cannot be synced in one call here (a volume's flush needs
  // the administrator), so each file is made durable before it is put in
  // place.
  if (!::FlushFileBuffers(impl_->file.get())) {
    base::Error e = win::Error(GetLastError(), "sync " + impl_->shown);
    impl_.reset();
    return e;
  }
  NTSTATUS st = RenameBelow(impl_->file.get(), impl_->dir.get(), impl_->name);
  if (!NT_SUCCESS(st)) {
    base::Error e = BeneathNtError(st, "rename " + impl_->shown);
    impl_.reset();
    return e;
  }
  impl_->done = true;
  impl_.reset();
  return {};
}

// --- folder ---------------------------------------------------------------

struct Beneath::Impl {
  win::Handle h;
  std::string root;
};

Beneath::Beneath() = default;
Beneath::~Beneath() = default;
Beneath::Beneath(Beneath&&) noexcept = default;
Beneath& Beneath::operator=(Beneath&&) noexcept = default;

base::Result<Beneath> Beneath::Open(const std::string& root) {
  // Links in the root's own path are followed: it is the user's choice.
  win::Handle h(CreateFileW(win::Wide(root).c_str(), kBeneathFolderAccess | READ_CONTROL, kBeneathShare, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return win::Error(GetLastError(), "open " + root);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return win::Error(GetLastError(), "stat " + root);
  }
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::Error::New("open " + root + ": 不是目录", "not_dir");
  std::wstring path = FinalPathOf(h.get());
  if (path.empty()) return win::Error(GetLastError(), "open " + root);
  // "\\?\C:\x" is shown as "C:\x", "\\?\UNC\host\share" as "\\host\share".
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path = L"\\\\" + path.substr(8);
  } else if (path.starts_with(L"\\\\?\\")) {
    path = path.substr(4);
  }
  Beneath b;
  b.impl_ = std::make_unique<Impl>();
  b.impl_->h = std::move(h);
  b.impl_->root = win::Narrow(path);
  return b;
}

const std::string& Beneath::root() const { return impl_->root; }

base::Result<std::vector<BeneathEntry>> Beneath::List(std::string_view rel) const {
  auto parts = BeneathNames(rel);
  if (!parts.ok()) return parts.error();
  auto dir = WalkBeneath(impl_->h.get(), *parts, parts->size(), false);
  if (!dir.ok()) return dir.error();
  if (parts->empty()) {
    // The root's handle is shared by every call: the listing, which keeps
    // its place in the handle, gets a handle of its own.
    win::Handle own;
    NTSTATUS st = OpenBelow(impl_->h.get(), L"", kBeneathFolderAccess, FILE_OPEN, FILE_DIRECTORY_FILE, 0, &own);
    if (!NT_SUCCESS(st)) return BeneathNtError(st, "list " + impl_->root);
    dir->h = std::move(own);
  }
  // Each entry as the listing gives it: a reparse point is a link. (A link
  // that a file system follows without a reparse point lists as its target;
  // opening it through Stat, OpenRead or Create still finds it out.)
  std::vector<BeneathEntry> out;
  std::vector<unsigned char> block(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS how = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(dir->h.get(), how, block.data(), static_cast<DWORD>(block.size()))) {
      const DWORD e = GetLastError();
      if (e == ERROR_NO_MORE_FILES) break;
      return win::Error(e, "list " + std::string(rel));
    }
    how = FileIdBothDirectoryInfo;
    std::size_t at = 0;
    for (;;) {
      auto* fi = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(block.data() + at);
      std::wstring_view wname(fi->FileName, fi->FileNameLength / sizeof(wchar_t));
      if (wname != L"." && wname != L"..") {
        BeneathFacts f;
        f.attributes = fi->FileAttributes;
        f.link = (fi->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        f.size = fi->EndOfFile.QuadPart;
        out.push_back(BeneathEntryOf(win::Narrow(wname), f));
      }
      if (fi->NextEntryOffset == 0) break;
      at += fi->NextEntryOffset;
    }
  }
  std::sort(out.begin(), out.end(), [](const BeneathEntry& a, const BeneathEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<BeneathEntry> Beneath::Stat(std::string_view rel) const {
  auto parts = BeneathNames(rel);
  if (!parts.ok()) return parts.error();
  if (parts->empty()) return base::Error::New("stat: empty path", "bad_path");
  auto dir = WalkBeneath(impl_->h.get(), *parts, parts->size() - 1, false);
  if (!dir.ok()) return dir.error();
  const std::wstring name = win::Wide(parts->back());
  win::Handle h;
  NTSTATUS st = OpenBelow(dir->h.get(), name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0, 0, &h);
  if (!NT_SUCCESS(st)) return BeneathNtError(st, "stat " + std::string(rel));
  auto facts = BeneathFactsOf(h.get(), dir->path, name, std::string(rel));
  if (!facts.ok()) return facts.error();
  return BeneathEntryOf(parts->back(), *facts);
}

base::Result<BeneathReader> Beneath::OpenRead(std::string_view rel) const {
  auto parts = BeneathNames(rel);
  if (!parts.ok()) return parts.error();
  if (parts->empty()) return base::Error::New("open: empty path", "bad_path");
  auto dir = WalkBeneath(impl_->h.get(), *parts, parts->size() - 1, false);
  if (!dir.ok()) return dir.error();
  const std::wstring name = win::Wide(parts->back());
  const std::string shown(rel);
  win::Handle h;
  NTSTATUS st = OpenBelow(dir->h.get(), name, FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN,
                       FILE_NON_DIRECTORY_FILE, 0, &h);
  if (st == kNtStatusFileIsADirectory) return base::Error::New("open " + shown + ": 不是普通文件", "not_regular");
  if (!NT_SUCCESS(st)) return BeneathNtError(st, "open " + shown);
  auto facts = BeneathFactsOf(h.get(), dir->path, name, shown);
  if (!facts.ok()) return facts.error();
  if (facts->link) return BeneathLinkError(shown);
  if (GetFileType(h.get()) != FILE_TYPE_DISK) {
    return base::Error::New("open " + shown + ": 不是普通文件", "not_regular");
  }
  BeneathReader r;
  r.impl_ = std::make_unique<BeneathReader::Impl>();
  r.impl_->h = std::move(h);
  return r;
}

base::Result<BeneathWriter> Beneath::Create(std::string_view rel, uint32_t /*dir_mode*/, uint32_t file_mode) const {
  auto parts = BeneathNames(rel);
  if (!parts.ok()) return parts.error();
  if (parts->empty()) return base::Error::New("create: empty path", "bad_path");
  const std::string shown(rel);
  auto dir = WalkBeneath(impl_->h.get(), *parts, parts->size() - 1, true);
  if (!dir.ok()) {
    if (dir.error().Is("link")) return dir.error();
    return base::Error::New(dir.error().message(), "folder");
  }
  const std::wstring name = win::Wide(parts->back());
  bool read_only = (file_mode & 0200) == 0;
  win::Handle target;
  if (NT_SUCCESS(OpenBelow(dir->h.get(), name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0, 0, &target))) {
    auto facts = BeneathFactsOf(target.get(), dir->path, name, shown);
    if (!facts.ok()) return facts.error();
    if (facts->link) return BeneathLinkError(shown);
    if (facts->attributes & FILE_ATTRIBUTE_DIRECTORY) return base::Error::New(shown + " 是目录", "is_dir");
    read_only = (facts->attributes & FILE_ATTRIBUTE_READONLY) != 0;
    target.reset();
  }
  // The part file is made exclusively, so no link is followed; one left by
  // an earlier run (or anything planted in its place but a folder) is
  // removed first.
  const std::wstring part = name + win::Wide(kPartSuffix);
  const std::string part_shown = shown + std::string(kPartSuffix);
  constexpr ACCESS_MASK kPartAccess = FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | DELETE | SYNCHRONIZE;
  const ULONG attributes = read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  win::Handle file;
  NTSTATUS st = OpenBelow(dir->h.get(), part, kPartAccess, FILE_CREATE, FILE_NON_DIRECTORY_FILE, attributes, &file);
  if (st == kNtStatusObjectNameCollision) {
    win::Handle old;
    NTSTATUS gone = OpenBelow(dir->h.get(), part, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN,
                           FILE_NON_DIRECTORY_FILE, 0, &old);
    if (!NT_SUCCESS(gone)) return BeneathNtError(gone, "remove " + part_shown);
    if (auto err = DeleteWhenClosed(old.get(), part_shown)) return err;
    old.reset();
    st = OpenBelow(dir->h.get(), part, kPartAccess, FILE_CREATE, FILE_NON_DIRECTORY_FILE, attributes, &file);
  }
  if (!NT_SUCCESS(st)) return BeneathNtError(st, "create " + part_shown);
  BeneathWriter w;
  w.impl_ = std::make_unique<BeneathWriter::Impl>();
  w.impl_->dir = std::move(dir->h);
  w.impl_->file = std::move(file);
  w.impl_->name = name;
  w.impl_->shown = shown;
  return w;
}

// Each file was flushed by its writer's Commit.
base::Error Beneath::SyncCommitted() const { return {}; }

base::Error Beneath::Remove(std::string_view rel) const {
  auto parts = BeneathNames(rel);
  if (!parts.ok()) return parts.error();
  if (parts->empty()) return base::Error::New("remove: empty path", "bad_path");
  auto dir = WalkBeneath(impl_->h.get(), *parts, parts->size() - 1, false);
  if (!dir.ok()) return dir.error();
  const std::wstring name = win::Wide(parts->back());
  const std::string shown(rel);
  win::Handle h;
  NTSTATUS st = OpenBelow(dir->h.get(), name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                       FILE_OPEN, 0, 0, &h);
  if (!NT_SUCCESS(st)) return BeneathNtError(st, "remove " + shown);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return win::Error(GetLastError(), "stat " + shown);
  }
  const bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A link followed without a reparse point: the handle is its target,
  // which must not be removed in its place.
  if (!reparse && !StaysBelow(h.get(), dir->path, name)) {
    return base::Error::New("remove " + shown + ": 是系统不显示为链接的链接，不能只删除链接本身", "link");
  }
  if (!reparse && (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Error::New("remove " + shown + ": 是目录", "is_dir");
  }
  // A read-only file is removed as on POSIX, where the bit guards content,
  // not the name.
  if (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (tag.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    basic.FileAttributes &= ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    (void)SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
  }
  return DeleteWhenClosed(h.get(), shown);
}

base::Error Beneath::MakeFolders(std::string_view rel, uint32_t /*dir_mode*/) const {
  auto parts = BeneathNames(rel);
  if (!parts.ok()) return parts.error();
  auto cur = DupBeneathFolder(impl_->h.get());
  if (!cur.ok()) return cur.error();
  // Owners allowed for a folder already there: the root's owner and this
  // process's own. Where the file system keeps no owners, none is checked.
  std::vector<std::vector<unsigned char>> owners = ProcessOwnerSids();
  owners.push_back(FileOwnerSid(impl_->h.get()));
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string shown = BeneathJoined(*parts, i + 1);
    bool made = false;
    auto next = StepBelow(*cur, (*parts)[i], true, shown, &made);
    if (!next.ok()) return next.error();
    if (!made) {
      auto owner = FileOwnerSid(next->h.get());
      if (!owner.empty() && std::find(owners.begin(), owners.end(), owner) == owners.end()) {
        return base::Error::New(shown + " 属于另一个用户", "owner");
      }
    }
    cur = std::move(next);
  }
  return {};
}

}  // namespace platform
