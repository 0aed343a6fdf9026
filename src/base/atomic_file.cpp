#include "base/atomic_file.h"

#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace base {
namespace {

// "<op> <path>: <system text>", the form every file error of ours takes.
Error PathError(const char* op, const std::string& path, int err) {
  return Error::FromErrno(err, std::string(op) + " " + path);
}

Error DefaultRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return Error::FromErrno(err, "rename " + from + " " + to);
  }
  return {};
}

void DefaultSleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::mutex g_hooks_mu;
RenameFn g_rename;  // empty: DefaultRename
SleepFn g_sleep;    // empty: DefaultSleep

constexpr std::chrono::milliseconds kRetryDelays[] = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(25), std::chrono::milliseconds(50),
    std::chrono::milliseconds(100), std::chrono::milliseconds(250)};

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace

bool IsWindowsShareViolationCode(int code) {
  // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION.
  return code == 5 || code == 32 || code == 33;
}

bool IsPosixShareViolationCode(int code) { return code == EBUSY || code == ETXTBSY; }

bool ShareViolation(const Error& err) {
  if (err.ok()) return false;
#if defined(_WIN32)
  return IsWindowsShareViolationCode(err.sys_errno());
#else
  return IsPosixShareViolationCode(err.sys_errno());
#endif
}

void SetReplaceHooksForTest(RenameFn rename, SleepFn sleep) {
  std::lock_guard<std::mutex> lock(g_hooks_mu);
  g_rename = std::move(rename);
  g_sleep = std::move(sleep);
}

Error Replace(const std::string& from, const std::string& to) {
  RenameFn rename;
  SleepFn sleep;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mu);
    rename = g_rename ? g_rename : RenameFn(DefaultRename);
    sleep = g_sleep ? g_sleep : SleepFn(DefaultSleep);
  }
  Error err = rename(from, to);
  if (!ShareViolation(err)) return err;
  for (auto delay : kRetryDelays) {
    sleep(delay);
    err = rename(from, to);
    if (!ShareViolation(err)) return err;
  }
  return err;
}

Error MkdirAll(const std::string& path, int mode) {
  if (path.empty()) return Error::FromErrno(ENOENT, "mkdir " + path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first; trailing separators are not part of the name.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Error perr = MkdirAll(trimmed.substr(0, slash), mode);
    if (perr) return perr;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  // The umask may have narrowed the mode; new folders get exactly `mode`.
  if (::chmod(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) return PathError("chmod", path, errno);
  return {};
}

namespace {

// Reads what is left of `fd` and closes it. More than `max_bytes` stops the
// read: *over is then set and what was read is dropped.
Result<std::string> ReadAndClose(int fd, const std::string& path, std::size_t max_bytes, bool* over) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      *over = true;
      ::close(fd);
      return std::string();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  bool over = false;
  return ReadAndClose(fd, path, SIZE_MAX, &over);
}

std::string FileTypeWords(unsigned m) {
  if (S_ISREG(m)) return "普通文件";
  if (S_ISFIFO(m)) return "命名管道（FIFO）";
  if (S_ISSOCK(m)) return "套接字";
  if (S_ISCHR(m)) return "字符设备";
  if (S_ISBLK(m)) return "块设备";
  if (S_ISDIR(m)) return "目录";
  if (S_ISLNK(m)) return "符号链接";
  return "特殊文件";
}

Result<std::string> ReadStateFile(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO returns at once instead of waiting
  // for a writer; the type is checked before anything is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New(path + " 不是普通文件，而是" + FileTypeWords(st.st_mode) + " —— 不读它；请把它删掉", "not_regular");
  }
  auto too_large = [&](std::string_view more, std::size_t size) {
    std::string text = path;
    text.append(" 有").append(more).append(" ").append(std::to_string(size));
    text.append(" 字节，超过了这类文件 ").append(std::to_string(max_bytes));
    text.append(" 字节的上限 —— 不读它；它多半是坏了或被换掉了，请检查后删掉");
    return Error::New(std::move(text), "too_large");
  };
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large("", static_cast<std::size_t>(st.st_size));
  }
  bool over = false;
  auto data = ReadAndClose(fd, path, max_bytes, &over);
  if (over) return too_large("不止", max_bytes);  // it grew meanwhile
  return data;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, int mode, Flush flush) {
  const std::string dir = ParentDir(path);
  if (Error err = MkdirAll(dir, 0700)) return err;

  // A unique temporary name beside the target: the pid keeps processes
  // apart, the counter and random part keep threads and retries apart.
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%llu-%08llx", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(counter.fetch_add(1)),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    tmp = dir + "/." + BaseName(path) + suffix;
    fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.ok() || errno != EEXIST) break;
  }
  if (!fd.ok()) return PathError("open", tmp, errno);

  auto fail = [&](Error err) {
    fd.Close();
    ::unlink(tmp.c_str());
    return err;
  };
  // fchmod sets the mode exactly, whatever the umask.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(PathError("chmod", tmp, errno));
  if (int err = WriteAll(fd.get(), data)) return fail(PathError("write", tmp, err));
  if (flush == Flush::kDurable && ::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (fd.Close() != 0) return fail(PathError("close", tmp, errno));
  if (Error err = Replace(tmp, path)) return fail(err);
  // The rename is durable only once the folder entry is on disk. The new
  // file is in place by now, so this flush is best effort: an error from it
  // must not read as "the target was left as it was".
  if (flush == Flush::kDurable) (void)SyncDir(dir);
  return {};
}

}  // namespace base
