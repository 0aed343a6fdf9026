/*
 * Makes one path stand for another as a junction, a hard link or a copy, whichever form the caller
 * names. MakeLinkForm picks the helper, and each helper first resolves the target with RealPath,
 * so a missing target fails before anything is created. Once the system reports success, the
 * helper looks the new name up with Present and turns a missing entry into an "unsupported" error,
 * so success is not taken from the call alone.
 */
#include "platform/entry_link.h"

#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/windows/wide.h"
#include <winioctl.h>

namespace platform {
namespace {

bool Present(const std::wstring& path, DWORD* attrs) {
  *attrs = GetFileAttributesW(path.c_str());
  return *attrs != INVALID_FILE_ATTRIBUTES;
}

// The reparse data of a junction to `target` (an absolute path of a local
// folder): the system's name "\??\<target>" and the name shown, each
// followed by a terminating zero, after the mount point's header.
std::vector<unsigned char> JunctionData(const std::wstring& target) {
  const std::wstring sub = L"\\??\\" + target;
  const std::size_t sub_bytes = sub.size() * sizeof(wchar_t);
  const std::size_t print_bytes = target.size() * sizeof(wchar_t);
  const std::size_t names = sub_bytes + sizeof(wchar_t) + print_bytes + sizeof(wchar_t);
  std::vector<unsigned char> buf(8 + 8 + names, 0);
  auto put32 = [&](std::size_t at, ULONG v) { std::memcpy(buf.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, std::size_t v) {
    const USHORT x = static_cast<USHORT>(v);
    std::memcpy(buf.data() + at, &x, 2);
  };
  put32(0, IO_REPARSE_TAG_MOUNT_POINT);
  put16(4, 8 + names);                       // the data after the 8-byte header
  put16(8, 0);                               // the system's name: offset
  put16(10, sub_bytes);                      // and length
  // Offsets count from byte 16, where the names begin: for C:\a the shown name has offset 18 and
  // is copied to byte 34.
  put16(12, sub_bytes + sizeof(wchar_t));    // the name shown: offset
  put16(14, print_bytes);                    // and length
  std::memcpy(buf.data() + 16, sub.c_str(), sub_bytes);
  std::memcpy(buf.data() + 16 + sub_bytes + sizeof(wchar_t), target.c_str(), print_bytes);
  return buf;
}

base::Error MakeJunction(const std::string& target, const std::string& link) {
  auto real = RealPath(target);
  if (!real.ok()) return real.error();
  // RealPath returns a network path as \\server\share, so two leading backslashes tell it from a
  // drive path.
  if (real->rfind("\\\\", 0) == 0) {
    return base::Error::New("junction " + link + ": 目录联接只能指向本机的文件夹，" + *real + " 在网络上", "unsupported");
  }
  const std::wstring wlink = win::Wide(link);
  if (!CreateDirectoryW(wlink.c_str(), nullptr)) return win::Error(GetLastError(), "junction " + link);
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and the share mode of 0 keeps other openers
  // out while the reparse data is set.
  win::Handle h(CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  DWORD code = h.valid() ? ERROR_SUCCESS : GetLastError();
  if (h.valid()) {
    std::vector<unsigned char> data = JunctionData(win::Wide(*real));
    DWORD got = 0;
    if (!DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr, 0,
                         &got, nullptr)) {
      code = GetLastError();
    }
  }
  // The handle shares nothing, so it must be closed before RemoveDirectoryW below can take the
  // folder away.
  h.reset();
  DWORD attrs = 0;
  if (code == ERROR_SUCCESS && Present(wlink, &attrs) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return {};
  RemoveDirectoryW(wlink.c_str());  // the empty folder the junction was to be made on
  if (code == ERROR_SUCCESS) return base::Error::New("junction " + link + ": 系统说做成了，却没有联接", "unsupported");
  const bool unsupported = code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
  return win::Error(code, "junction " + link, unsupported ? "unsupported" : "");
}

base::Error MakeHardLink(const std::string& target, const std::string& link) {
  auto real = RealPath(target);
  if (!real.ok()) return real.error();
  if (base::Error err = HardLink(*real, link)) return err;
  DWORD attrs = 0;
  if (Present(win::Wide(link), &attrs)) return {};
  return base::Error::New("link " + link + ": 系统说做成了，却没有这个名字", "unsupported");
}

base::Error MakeCopy(const std::string& target, const std::string& link) {
  auto real = RealPath(target);
  if (!real.ok()) return real.error();
  const std::wstring wlink = win::Wide(link);
  // TRUE makes the copy fail when the name already exists, so an existing file is not overwritten.
  if (!CopyFileW(win::Wide(*real).c_str(), wlink.c_str(), TRUE)) return win::Error(GetLastError(), "copy " + link);
  DWORD attrs = 0;
  if (Present(wlink, &attrs)) return {};
  return base::Error::New("copy " + link + ": 系统说做成了，却没有这个文件", "unsupported");
}

}  // namespace

base::Error MakeLinkForm(LinkForm form, const std::string& target, const std::string& link) {
  switch (form) {
    case LinkForm::kJunction: return MakeJunction(target, link);
    case LinkForm::kHardLink: return MakeHardLink(target, link);
    case LinkForm::kCopy: return MakeCopy(target, link);
    case LinkForm::kSymbolic: break;
  }
  // Only kSymbolic breaks out of the switch to get here; nothing has been created by then.
  return base::Error::New(std::string(LinkFormName(form)) + " " + link +
                              ": 这个系统上建符号链接要多数用户没有的特权，不用它",
                          "unsupported");
}

}  // namespace platform
