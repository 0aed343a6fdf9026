// Folder notifications on Windows: one overlapped ReadDirectoryChangesW per
// watched folder, on a handle of the folder itself (its own entries only,
// not the folders below it). Completions are collected without waiting; a
// read that comes back empty or with "enumerate the folder" means the
// system dropped notifications, and the caller reads everything again.
#include "platform/dir_watch.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/wide.h"

namespace platform {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// The notifications of one folder between two collections. More than fit
// here come back as a loss; a few hundred changes fit.
constexpr DWORD kBufferBytes = 16 * 1024;

// Reads collected from one folder in one Drain; what arrives after waits
// for the next.
constexpr int kRoundsPerDrain = 64;

// Watches held when the caller names no limit. The system sets none; each
// watch holds a handle and a notification buffer in the kernel.
constexpr int64_t kDefaultLimit = 4096;

// Whether `a` names `b` or a folder below it, in the file system's terms
// (names compared without regard to case).
bool SameOrBelow(const std::wstring& a, const std::wstring& b) {
  if (a.size() < b.size()) return false;
  if (CompareStringOrdinal(a.data(), static_cast<int>(b.size()), b.data(), static_cast<int>(b.size()), TRUE) !=
      CSTR_EQUAL) {
    return false;
  }
  return a.size() == b.size() || a[b.size()] == L'\\';
}

// The path in the system's own form: "\" separators, no trailing one
// (except a drive's root).
std::wstring Trimmed(std::wstring p) {
  std::replace(p.begin(), p.end(), L'/', L'\\');
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  return p;
}

class ChangeReader final : public DirWatch {
 public:
  explicit ChangeReader(int64_t limit) : limit_(limit) {}
  ~ChangeReader() override {
    for (auto& [id, w] : watches_) End(*w);
  }

  base::Result<int> Add(const DirRef& dir) override {
    if (dir.path.empty()) return base::Error::New("a folder is watched by its path here", "invalid");
    std::wstring path = Trimmed(win::Wide(dir.path));
    // The folder itself, not what a link or junction at its name leads to.
    HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return win::Error(GetLastError(), "open folder " + dir.path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return win::Error(err, "examine folder " + dir.path);
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      return base::Error::New(dir.path + " is not a folder", "invalid");
    }
    const Key key{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      CloseHandle(h);
      return it->second;
    }
    if (!ReportsEveryChange(path)) {
      CloseHandle(h);
      return base::Error::New("this file system does not report every change", "not_watchable");
    }
    if (static_cast<int64_t>(watches_.size()) >= limit_) {
      CloseHandle(h);
      return base::Error::New("folder watch limit reached (" + std::to_string(limit_) + ")", "watch_limit");
    }
    auto w = std::make_unique<Watch>();
    w->dir = h;
    w->path = std::move(path);
    w->key = key;
    w->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->ov.hEvent == nullptr) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return win::Error(err, "folder watch");
    }
    w->buf.resize(kBufferBytes / sizeof(DWORD));
    if (DWORD err = Issue(*w)) {
      CloseHandle(w->ov.hEvent);
      CloseHandle(h);
      if (err == ERROR_NOT_ENOUGH_MEMORY || err == ERROR_NO_SYSTEM_RESOURCES || err == ERROR_NOT_ENOUGH_QUOTA) {
        return base::Error::New("the system cannot hold another folder watch now", "watch_limit");
      }
      return win::Error(err, "ReadDirectoryChangesW " + dir.path);
    }
    const int id = nextId_++;
    w->id = id;
    byKey_[key] = id;
    watches_[id] = std::move(w);
    return id;
  }

  // A change notification covers a folder, not one file, and a file's
  // other names are not known here: every file is examined on each walk.
  base::Result<int> AddFile(const DirRef&, const char*) override {
    return base::Error::New("watches of single files are not available on this system", "not_available");
  }

  std::vector<DirWatchEvent> Drain() override {
    std::vector<DirWatchEvent> out;
    std::vector<int> ended;
    for (auto& [id, wp] : watches_) {
      Watch& w = *wp;
      // A wait of no time lets the system finish what has completed; the
      // result is then read without waiting.
      for (int round = 0; round < kRoundsPerDrain && WaitForSingleObject(w.ov.hEvent, 0) == WAIT_OBJECT_0; ++round) {
        DWORD n = 0;
        bool ok = GetOverlappedResult(w.dir, &w.ov, &n, FALSE);
        DWORD err = ok ? 0 : GetLastError();
        if (err == ERROR_IO_INCOMPLETE) break;
        w.pending = false;
        if (ok && n > 0) {
          Parse(w, n, &out);
        } else if (ok || err == ERROR_NOTIFY_ENUM_DIR) {
          // More changes than the buffer held: they were dropped.
          out.push_back({-1, DirWatchEvent::kLost});
        } else {
          // The folder was removed (or can no longer be read): the watch ends.
          out.push_back({id, DirWatchEvent::kGone});
          ended.push_back(id);
          break;
        }
        if (Issue(w) != 0) {
          out.push_back({id, DirWatchEvent::kGone});
          ended.push_back(id);
          break;
        }
      }
    }
    for (int id : ended) {
      auto it = watches_.find(id);
      byKey_.erase(it->second->key);
      End(*it->second);
      watches_.erase(it);
    }
    return out;
  }

  int64_t watches() const override { return static_cast<int64_t>(watches_.size()); }
  int64_t limit() const override { return limit_; }

 private:
  struct Key {
    DWORD volume = 0;
    uint64_t index = 0;
    bool operator<(const Key& o) const { return std::pair(volume, index) < std::pair(o.volume, o.index); }
  };
  struct Watch {
    int id = 0;
    HANDLE dir = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    std::vector<DWORD> buf;  // DWORD-aligned, as the records need
    std::wstring path;
    Key key;
    bool pending = false;
  };

  // Network shares and the like may change without a notification reaching
  // this machine.
  static bool ReportsEveryChange(const std::wstring& path) {
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(path.c_str(), root, MAX_PATH)) return false;
    UINT type = GetDriveTypeW(root);
    return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
  }

  // Starts the next read; 0 or the system's error.
  static DWORD Issue(Watch& w) {
    ResetEvent(w.ov.hEvent);
    HANDLE ev = w.ov.hEvent;
    w.ov = OVERLAPPED{};
    w.ov.hEvent = ev;
    if (!ReadDirectoryChangesW(w.dir, w.buf.data(), static_cast<DWORD>(w.buf.size() * sizeof(DWORD)), FALSE, kFilter,
                               nullptr, &w.ov, nullptr)) {
      return GetLastError();
    }
    w.pending = true;
    return 0;
  }

  static void End(Watch& w) {
    if (w.pending) {
      CancelIoEx(w.dir, &w.ov);
      DWORD n = 0;
      GetOverlappedResult(w.dir, &w.ov, &n, TRUE);  // the buffer is the system's until the read ends
      w.pending = false;
    }
    if (w.ov.hEvent != nullptr) CloseHandle(w.ov.hEvent);
    w.ov.hEvent = nullptr;
    if (w.dir != INVALID_HANDLE_VALUE) CloseHandle(w.dir);
    w.dir = INVALID_HANDLE_VALUE;
  }

  // One completed read: every record is a change among the folder's entries.
  // A watched folder (or a folder above one) that leaves this folder under
  // a name, or a name that may be a short alias of one, moves watches away
  // from the paths they were made for.
  void Parse(const Watch& w, DWORD n, std::vector<DirWatchEvent>* out) const {
    const char* base = reinterpret_cast<const char*>(w.buf.data());
    bool entries = false, moved = false;
    for (DWORD off = 0; off + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= n;) {
      const auto* rec = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + off);
      std::wstring name(rec->FileName, std::min<DWORD>(rec->FileNameLength, n - off) / sizeof(wchar_t));
      entries = true;
      if (rec->Action == FILE_ACTION_REMOVED || rec->Action == FILE_ACTION_RENAMED_OLD_NAME) {
        if (name.find(L'~') != std::wstring::npos || HoldsWatch(w.path + L"\\" + name)) moved = true;
      }
      if (rec->NextEntryOffset == 0) break;
      off += rec->NextEntryOffset;
    }
    if (moved) out->push_back({w.id, DirWatchEvent::kFolderMoved});
    else if (entries) out->push_back({w.id, DirWatchEvent::kEntries});
  }

  bool HoldsWatch(const std::wstring& path) const {
    return std::any_of(watches_.begin(), watches_.end(),
                       [&](const auto& kv) { return SameOrBelow(kv.second->path, path); });
  }

  const int64_t limit_;
  int nextId_ = 1;
  std::map<int, std::unique_ptr<Watch>> watches_;
  std::map<Key, int> byKey_;
};

}  // namespace

base::Result<std::unique_ptr<DirWatch>> DirWatch::Start(Options opts) {
  return std::unique_ptr<DirWatch>(new ChangeReader(opts.max_watches > 0 ? opts.max_watches : kDefaultLimit));
}

int64_t SystemDirWatchLimit() { return 0; }

}  // namespace platform
