// Windows forms of the renames, folders and reads of platform/atomic_file.h.
// Folders get no mode: they take the access rules of the folder they are in.
#include "platform/atomic_file.h"

#include "platform/file.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// "C:" (a drive's root without its separator) names a folder that is always
// there.
bool IsDriveName(const std::string& path) { return path.size() == 2 && path[1] == ':'; }

}  // namespace

base::Error RenameOver(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::Error(GetLastError(), "rename " + from + " " + to);
  }
  return {};
}

base::Error SyncFolder(const std::string& dir) {
  return base::Error::New("sync " + dir + ": not available on this system", "unsupported");
}

base::Error MkdirAll(const std::string& path, int mode) {
  if (path.empty()) return base::Error::New("mkdir : no such file or directory", "not_found");
  if (auto info = StatPath(path); info.ok()) {
    if (info->kind == EntryKind::kDir) return {};
    return base::Error::New("mkdir " + path + ": not a directory", "not_dir");
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && IsSeparator(trimmed.back())) trimmed.pop_back();
  const size_t slash = trimmed.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = trimmed.substr(0, slash);
    if (!IsDriveName(parent)) {
      if (base::Error perr = MkdirAll(parent, mode)) return perr;
    }
  }
  if (base::Error err = MakeDir(trimmed, static_cast<std::uint32_t>(mode))) {
    // Another process may have made it meanwhile.
    if (IsFolder(trimmed)) return {};
    return err;
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  auto opened = File::Open(path, OpenMode::kRead);
  if (!opened.ok()) return opened.error();
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = opened->Read(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

}  // namespace platform
