// The download path's write-and-hash (bytes streamed into the staging file
// and the SHA-256 at once, as a managed toolchain install does) over a
// 200 MB body, beside `sha256sum` of the finished file. Usage:
// vt_bench_download_hash [MiB] (200).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "provision/toolchain_install.h"

namespace {
using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 200;
  char tmpl[] = "/tmp/vt-bench-dl-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(1);
  for (auto& c : block) c = static_cast<char>(rng());
  // A fetcher that hands over the body in 64 KiB pieces, as a transfer does.
  provision::ArtifactFetcher fetch = [&](const platform::CancelToken&, const std::string&, provision::FetchSink& sink) {
    if (auto e = sink.Begin(int64_t(mib) << 20)) return e;
    for (int m = 0; m < mib; ++m) {
      for (std::size_t off = 0; off < block.size(); off += 65536) {
        if (auto e = sink.Write(std::string_view(block).substr(off, 65536))) return e;
      }
    }
    return base::Error();
  };
  // The pin is wrong on purpose: the install stops right after the digest,
  // which is the part measured.
  provision::ToolchainArtifact art{"linux", "amd64", "https://bench.invalid/x.tar.gz", std::string(64, '0'), "tar.gz", 1, "bin"};
  provision::ToolchainRelease rel{"go", "1", "", "bench", {art}};
  platform::CancelToken ctx;
  provision::ManagedInstallLimits lim;
  lim.maxDownloadBytes = int64_t(mib + 1) << 20;
  auto t0 = Clock::now();
  auto [res, err] = provision::InstallManagedToolchain(ctx, dir + "/root", fetch, rel, art, lim);
  const double ours = Ms(Clock::now() - t0);
  if (!err || err.kind() != "digest") {
    std::fprintf(stderr, "unexpected: %s\n", err.message().c_str());
    return 1;
  }
  // The reference hashes the same bytes from a file already on disk.
  FILE* f = std::fopen((dir + "/body").c_str(), "wb");
  for (int m = 0; m < mib; ++m) std::fwrite(block.data(), 1, block.size(), f);
  std::fclose(f);
  t0 = Clock::now();
  if (std::system(("sha256sum " + dir + "/body >/dev/null").c_str()) != 0) return 1;
  const double ref = Ms(Clock::now() - t0);
  std::printf("stream %d MiB to the staging file + SHA-256   %8.1f ms\n", mib, ours);
  std::printf("sha256sum of the same file (reference)        %8.1f ms\n", ref);
  std::filesystem::remove_all(dir);
  return 0;
}
