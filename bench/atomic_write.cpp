// Replaces one state file many times with platform::WriteFileAtomic and, as the
// reference, with a direct rewrite of the same file (open with truncate,
// write, fsync, close: the same flush, without the temporary file, the rename
// and the folder flush), and prints the time per write side by side.
// Usage: vt_bench_atomic_write [writes] [size in bytes] (default 500, 4096).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/atomic_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool DirectRewrite(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = ::fsync(fd) == 0 && ok;
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  long writes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 500;
  long size = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 4096;
  if (writes <= 0 || size < 0) {
    std::fprintf(stderr, "usage: %s [writes] [size in bytes]\n", argv[0]);
    return 2;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-atomic-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  const std::string ours_path = (dir / "ours.json").string();
  const std::string ref_path = (dir / "direct.json").string();
  std::string data(static_cast<size_t>(size), 'x');
  int rc = 0;

  auto t0 = Clock::now();
  for (long i = 0; i < writes && rc == 0; ++i) {
    data[0] = static_cast<char>('a' + i % 26);
    if (base::Error err = platform::WriteFileAtomic(ours_path, data)) {
      std::fprintf(stderr, "WriteFileAtomic: %s\n", err.message().c_str());
      rc = 1;
    }
  }
  double ours = Millis(Clock::now() - t0) / static_cast<double>(writes);

  t0 = Clock::now();
  for (long i = 0; i < writes && rc == 0; ++i) {
    data[0] = static_cast<char>('a' + i % 26);
    if (!DirectRewrite(ref_path, data)) {
      std::perror("direct rewrite");
      rc = 1;
    }
  }
  double ref = Millis(Clock::now() - t0) / static_cast<double>(writes);

  if (rc == 0) {
    std::printf("%ld writes of %ld bytes in %s\n", writes, size, dir.c_str());
    std::printf("%-34s %8.3f ms/write\n", "platform::WriteFileAtomic", ours);
    std::printf("%-34s %8.3f ms/write\n", "direct rewrite (truncate+fsync)", ref);
    std::printf("ratio (atomic / direct): %.2f\n", ours / ref);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
