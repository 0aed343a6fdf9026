#include "platform/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <thread>

#include "platform/file.h"
#include "platform/paths.h"

namespace platform {
namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

void DefaultSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }


constexpr std::chrono::milliseconds kRetryDelays[] = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(25), std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(250)};

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file beside `path` under a unique temporary name: the pid keeps
// processes apart, the counter and random part keep threads and retries
// apart.
base::Result<File> NewTempBeside(const std::string& dir, const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  base::Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llu-%08llx", static_cast<long>(CurrentPid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    auto file = File::Open(dir + "/." + BaseName(path) + suffix, OpenMode::kCreateNew, Follow::kNoLinks, 0600);
    if (file.ok() || !file.error().Is("exists")) return file;
    last = file.error();
  }
  return last;
}

}  // namespace

bool IsWindowsShareViolationCode(int code) {
  // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION.
  return code == 5 || code == 32 || code == 33;
}

bool IsPosixShareViolationCode(int code) { return code == EBUSY || code == ETXTBSY; }

bool ShareViolation(const base::Error& err) {
  if (err.ok()) return false;
#if defined(_WIN32)
  return IsWindowsShareViolationCode(err.sys_errno());
#else
  return IsPosixShareViolationCode(err.sys_errno());
#endif
}

base::Error Replace(const std::string& from, const std::string& to, const ReplaceSteps& steps) {
  auto rename = [&steps](const std::string& a, const std::string& b) {
    return steps.rename ? steps.rename(a, b) : RenameOver(a, b);
  };
  auto sleep = [&steps](std::chrono::milliseconds d) { steps.sleep ? steps.sleep(d) : DefaultSleep(d); };
  base::Error err = rename(from, to);
  if (!ShareViolation(err)) return err;
  for (auto delay : kRetryDelays) {
    sleep(delay);
    err = rename(from, to);
    if (!ShareViolation(err)) return err;
  }
  return err;
}

base::Error WriteFileAtomic(const std::string& path, std::string_view data, int mode, Flush flush,
                            const ReplaceSteps& steps) {
  const std::string dir = ParentDir(path);
  if (base::Error err = MkdirAll(dir, 0700)) return err;
  auto made = NewTempBeside(dir, path);
  if (!made.ok()) return made.error();
  File& file = *made;
  const std::string tmp = file.path();

  auto fail = [&](base::Error err) {
    (void)file.Close();
    (void)RemoveFile(tmp);
    return err;
  };
  // The mode is set exactly, whatever the umask.
  if (base::Error err = file.SetMode(static_cast<std::uint32_t>(mode))) return fail(err);
  if (base::Error err = file.Write(data)) return fail(err);
  if (flush == Flush::kDurable) {
    if (base::Error err = file.Sync()) return fail(err);
  }
  if (base::Error err = file.Close()) return fail(err);
  if (base::Error err = Replace(tmp, path, steps)) return fail(err);
  // The rename is durable only once the folder entry is on disk. The new
  // file is in place by now, so this flush is best effort: an error from it
  // must not read as "the target was left as it was".
  if (flush == Flush::kDurable) (void)SyncFolder(dir);
  return {};
}

base::Result<std::string> ReadStateFile(const std::string& path, std::size_t max_bytes) {
  // Opening never waits on a FIFO for a writer; the type is checked before
  // anything is read.
  auto not_regular = [&](const FileInfo& info) {
    return base::Error::New(path + " 不是普通文件，而是" + FileTypeWords(info) + " —— 不读它；请把它删掉",
                            "not_regular");
  };
  auto opened = File::Open(path, OpenMode::kRead);
  if (!opened.ok()) {
    // Windows opens no folder as a file: a folder there is refused as here.
    if (auto st = StatPath(path); st.ok() && st->kind == EntryKind::kDir) return not_regular(*st);
    return opened.error();
  }
  File& file = *opened;
  auto info = file.Info();
  if (!info.ok()) return info.error();
  if (info->kind != EntryKind::kFile || info->special != SpecialFile::kNone) return not_regular(*info);
  auto too_large = [&](std::string_view more, std::size_t size) {
    std::string text = path;
    text.append(" 有").append(more).append(" ").append(std::to_string(size));
    text.append(" 字节，超过了这类文件 ").append(std::to_string(max_bytes));
    text.append(" 字节的上限 —— 不读它；它多半是坏了或被换掉了，请检查后删掉");
    return base::Error::New(std::move(text), "too_large");
  };
  if (static_cast<std::size_t>(info->size) > max_bytes) return too_large("", static_cast<std::size_t>(info->size));
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = file.Read(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    if (out.size() + *got > max_bytes) return too_large("不止", max_bytes);  // it grew meanwhile
    out.append(buf, *got);
  }
  return out;
}

}  // namespace platform
