// Hashes a large file with platform::Sha256File and with the sha256sum command
// and prints both times side by side. Usage: vt_bench_sha256 [size in MiB]
// (default 1024). The file lives in a fresh temporary folder, removed after.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "platform/file_hash.h"
#include "platform/direct_start.h"
#include "platform/file.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool WriteFile(const std::string& path, std::size_t mib) {
  auto f = platform::File::Open(path, platform::OpenMode::kTruncate);
  if (!f.ok()) return false;
  std::vector<unsigned char> block(4 << 20);
  std::mt19937_64 rng(42);
  for (std::size_t done = 0; done < mib; done += 4) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng();
      for (int k = 0; k < 8; ++k) block[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    std::size_t n = std::min<std::size_t>(4, mib - done) << 20;
    if (!f->Write(std::string_view(reinterpret_cast<const char*>(block.data()), n)).ok()) return false;
  }
  return f->Close().ok();
}

// Runs sha256sum on the file and returns the digest it prints ("" on failure).
std::string RunSha256sum(const std::string& path) {
  platform::ProcessSpec spec;
  spec.program = "sha256sum";
  spec.args = {"--", path};
  spec.in = platform::Stdio::Inherit();
  spec.out = platform::Stdio::Pipe();
  spec.err = platform::Stdio::Inherit();
  auto child = platform::StartDirect(spec);
  if (!child.ok()) return "";
  auto out = platform::ReadAll(*(*child)->TakeStdout());
  auto status = (*child)->Wait();
  if (!out.ok() || !status.ok() || !status->ok()) return "";
  return out->substr(0, out->find(' '));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) {
    std::fprintf(stderr, "usage: %s [size in MiB]\n", argv[0]);
    return 2;
  }
  auto tmpl = platform::MakeTempDir(std::filesystem::temp_directory_path().string(), "vt-bench-sha256-");
  if (!tmpl.ok()) {
    std::fprintf(stderr, "%s\n", tmpl.error().message().c_str());
    return 1;
  }
  const std::filesystem::path dir = *tmpl;
  const std::string file = (dir / "data.bin").string();
  int rc = 0;
  if (!WriteFile(file, mib)) {
    std::perror("write test file");
    rc = 1;
  } else {
    // Read once so that both contenders find the file in the page cache.
    (void)platform::Sha256File(file);
    double ours = 1e300, theirs = 1e300;
    std::string ours_hex, theirs_hex;
    for (int round = 0; round < 2; ++round) {
      auto t0 = Clock::now();
      auto r = platform::Sha256File(file);
      ours = std::min(ours, Seconds(Clock::now() - t0));
      ours_hex = r.ok() ? *r : "error: " + r.error().message();
      t0 = Clock::now();
      theirs_hex = RunSha256sum(file);
      theirs = std::min(theirs, Seconds(Clock::now() - t0));
    }
    std::printf("file: %zu MiB (best of 2 runs, warm cache)\n", mib);
    std::printf("%-18s %8.3f s  %8.1f MiB/s\n", "platform::Sha256File", ours, mib / ours);
    if (theirs_hex.empty()) {
      std::printf("%-18s (not available)\n", "sha256sum");
    } else {
      std::printf("%-18s %8.3f s  %8.1f MiB/s\n", "sha256sum", theirs, mib / theirs);
      std::printf("ratio (Sha256File / sha256sum): %.2f\n", ours / theirs);
      if (theirs_hex != ours_hex) {
        std::printf("DIGESTS DIFFER: %s vs %s\n", ours_hex.c_str(), theirs_hex.c_str());
        rc = 1;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
