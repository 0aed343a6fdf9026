// Hashes a large file with platform::Sha256File and with the sha256sum command
// and prints both times side by side. Usage: vt_bench_sha256 [size in MiB]
// (default 1024). The file lives in a fresh temporary folder, removed after.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "platform/file_hash.h"

// POSIX leaves this declaration to the program; it hands the child our own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Fills the file with pseudo-random bytes from a fixed seed, so every run of one size hashes the
// same content. Returns false when opening, writing or closing fails.
bool WriteFile(const std::string& path, std::size_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<unsigned char> block(4 << 20);
  std::mt19937_64 rng(42);
  for (std::size_t done = 0; done < mib; done += 4) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng();
      // Low byte first, whatever the byte order of the machine.
      for (int k = 0; k < 8; ++k) block[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // The last block may be partial: 10 MiB is written as 4, 4 and 2. A short write counts as
    // failure.
    std::size_t n = std::min<std::size_t>(4, mib - done) << 20;
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
  }
  // Some file systems report a failed write only on close, so its result counts too.
  return ::close(fd) == 0;
}

// Runs sha256sum on the file and returns the digest it prints ("" on failure).
std::string RunSha256sum(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // Named strings because argv needs writable char pointers that outlive the spawn call. The "--"
  // keeps a path with a leading dash from being read as an option.
  std::string arg0 = "sha256sum", arg1 = "--", arg2 = path;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end is closed by now; left open, it would keep the read loop from ever
  // seeing end of file.
  std::string out;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Output of a failed run is dropped, so a partial line can't pass for a digest.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  ::close(fds[0]);
  // The digest ends at the first space; with empty output find gives npos and the result is "".
  return out.substr(0, out.find(' '));
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number parses as 0 and ends in the usage message.
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) {
    std::fprintf(stderr, "usage: %s [size in MiB]\n", argv[0]);
    return 2;
  }
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-bench-sha256-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  const std::string file = (dir / "data.bin").string();
  int rc = 0;
  if (!WriteFile(file, mib)) {
    std::perror("write test file");
    rc = 1;
  } else {
    // Read once so that both contenders find the file in the page cache.
    (void)platform::Sha256File(file);
    // Larger than any real time, so the first round always replaces it.
    double ours = 1e300, theirs = 1e300;
    std::string ours_hex, theirs_hex;
    for (int round = 0; round < 2; ++round) {
      auto t0 = Clock::now();
      auto r = platform::Sha256File(file);
      ours = std::min(ours, Seconds(Clock::now() - t0));
      // An error text never equals a digest, so a failed hash shows up as a difference below and
      // sets rc to 1.
      ours_hex = r.ok() ? *r : "error: " + r.error().message();
      t0 = Clock::now();
      // This time includes starting the process and reading its output, not just hashing.
      theirs_hex = RunSha256sum(file);
      theirs = std::min(theirs, Seconds(Clock::now() - t0));
    }
    std::printf("file: %zu MiB (best of 2 runs, warm cache)\n", mib);
    std::printf("%-18s %8.3f s  %8.1f MiB/s\n", "platform::Sha256File", ours, mib / ours);
    // A missing or failing sha256sum leaves rc at 0.
    if (theirs_hex.empty()) {
      std::printf("%-18s (not available)\n", "sha256sum");
    } else {
      std::printf("%-18s %8.3f s  %8.1f MiB/s\n", "sha256sum", theirs, mib / theirs);
      // Above 1 means Sha256File was slower: 3 s against 2 s prints 1.50.
      std::printf("ratio (Sha256File / sha256sum): %.2f\n", ours / theirs);
      if (theirs_hex != ours_hex) {
        std::printf("DIGESTS DIFFER: %s vs %s\n", ours_hex.c_str(), theirs_hex.c_str());
        rc = 1;
      }
    }
  }
  // With an error code remove_all reports failure without throwing, and rc stays as it was.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
