// push's collection (walk, key sniffing, hashing, chunk plans) of a tree of
// 20,000 files / 500 MiB beside `find -type f | xargs sha256sum`, and the
// restore of the same tree beside `cp -r`, each run in a child process whose
// peak memory is printed, with what the run itself added to it; the same at
// a quarter of the tree shows whether memory grows with the tree. Blobs go
// nowhere on push and come from the source tree on restore, so neither side
// pays for a network. Each side runs `rounds` times, taking turns with its
// reference, and the best wall and CPU time of each are printed: on a
// shared machine the load only ever adds time.
// Usage: vt_bench_filesync [files] [MiB] [rounds] (20000 500 3).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "filesync/collect.h"
#include "filesync/restore.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_copy.h"
#include "platform/resource_usage.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Pushing to nowhere: what is measured is the collection itself.
class NullBlobs : public vocab::BlobStore {
 public:
  base::Result<std::string> GetBlob(const platform::CancelToken&, const std::string&) override {
    return vocab::ErrBlobMissing();
  }
  base::Error PutBlob(const platform::CancelToken&, const std::string&, std::string_view) override { return {}; }
};

// Blobs read from the source tree: a key names a file, a piece of one, or a
// chunk plan kept in memory.
class TreeBlobs : public vocab::BlobStore {
 public:
  struct Piece {
    std::string path;
    int64_t offset = 0, size = 0;
  };
  std::map<std::string, Piece> pieces;
  std::map<std::string, std::string> held;

  base::Result<std::string> GetBlob(const platform::CancelToken&, const std::string& key) override {
    if (auto it = held.find(key); it != held.end()) return it->second;
    auto it = pieces.find(key);
    if (it == pieces.end()) return vocab::ErrBlobMissing();
    std::string out(static_cast<std::size_t>(it->second.size), '\0');
    auto f = platform::File::Open(it->second.path, platform::OpenMode::kRead);
    if (!f.ok()) return vocab::ErrBlobMissing();
    auto got = f->ReadAt(out.data(), out.size(), it->second.offset);
    if (!got.ok() || *got != out.size()) return vocab::ErrBlobMissing();
    return out;
  }
  base::Error PutBlob(const platform::CancelToken&, const std::string& key, std::string_view bytes) override {
    held[key] = std::string(bytes);  // only chunk plans are put here
    return {};
  }
};

// Plans go into `plans`, chunk and file contents are only located.
class LocatingBlobs : public vocab::BlobStore {
 public:
  explicit LocatingBlobs(TreeBlobs* into) : into_(into) {}
  base::Result<std::string> GetBlob(const platform::CancelToken&, const std::string&) override {
    return vocab::ErrBlobMissing();
  }
  base::Error PutBlob(const platform::CancelToken& ctx, const std::string& key, std::string_view bytes) override {
    if (bytes.size() > 0 && bytes.front() == '{' && bytes.find("\"storage\":\"external\"") != std::string_view::npos) {
      return into_->PutBlob(ctx, key, bytes);
    }
    return {};
  }

 private:
  TreeBlobs* into_;
};

void MakeTree(const std::string& root, int files, int64_t total) {
  std::mt19937_64 rng(7);
  std::string block(4 << 20, '\0');
  for (auto& c : block) c = static_cast<char>('a' + rng() % 26);
  // One file in a hundred is large (chunked), the rest share what is left.
  const int large = files / 100;
  const int64_t large_size = total / 2 / std::max(1, large);
  const int64_t small_size = (total - large_size * large) / std::max(1, files - large);
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / 200) + "/e" + std::to_string(i % 7);
    fs::create_directories(dir);
    int64_t size = i % 100 == 0 ? std::min<int64_t>(large_size, 16 << 20) : small_size + (i % 13);
    std::ofstream f(dir + "/f" + std::to_string(i) + ".txt", std::ios::binary);
    f.write(block.data() + (i * 4099) % (block.size() - size), size);
  }
}

struct Run {
  double ms = 0;
  double cpu_ms = 0;  // user and system
  long rss_kib = 0;
  long grown_kib = 0;  // peak resident size beyond what the child started with
  // CPU of the busiest thread: a run whose work is shared between threads
  // takes at least this long, and about this long where cores are free.
  double busiest_cpu_ms = 0;
  bool ok = false;
  int rounds = 0;

  // Keeps the best times of the rounds and the largest memory; one failed
  // round fails them all.
  void Take(const Run& r) {
    ms = rounds == 0 ? r.ms : std::min(ms, r.ms);
    cpu_ms = rounds == 0 ? r.cpu_ms : std::min(cpu_ms, r.cpu_ms);
    rss_kib = std::max(rss_kib, r.rss_kib);
    grown_kib = std::max(grown_kib, r.grown_kib);
    busiest_cpu_ms = rounds == 0 ? r.busiest_cpu_ms : std::min(busiest_cpu_ms, r.busiest_cpu_ms);
    ok = (rounds == 0 || ok) && r.ok;
    ++rounds;
  }
};

// Runs `fn` in a child; its time and peak resident memory.
template <class Fn>
Run InChild(Fn fn) {
  std::fflush(stdout);
  auto copy = platform::RunInCopy([&](std::string& report) {
    const long rss0 = platform::ProcessResidentKiB(platform::CurrentPid()).value_or(0);
    auto t0 = Clock::now();
    bool ok = fn();
    double figures[3] = {std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
                         static_cast<double>(bench::PeakRssKiB() - rss0), 1e3 * platform::ThreadCpuSeconds()};
    report.assign(reinterpret_cast<const char*>(figures), sizeof figures);
    return ok;
  });
  Run r;
  if (!copy.ok()) return r;
  double figures[3] = {0, 0, 0};
  if (copy->report.size() == sizeof figures) std::memcpy(figures, copy->report.data(), sizeof figures);
  r.ms = figures[0];
  r.grown_kib = static_cast<long>(figures[1]);
  r.rss_kib = copy->usage.peak_resident_kib;
  r.cpu_ms = 1e3 * copy->usage.cpu_seconds;
  r.ok = copy->status.ok();
  // The child's own thread, or all its other threads together.
  r.busiest_cpu_ms = std::max(figures[2], r.cpu_ms - figures[2]);
  return r;
}

// Runs a shell line; its wall and CPU time (of everything it started).
Run Shell(const std::string& cmd) {
  const double c0 = bench::ChildrenCpuSeconds();
  auto t0 = Clock::now();
  Run r;
  r.ok = std::system(cmd.c_str()) == 0;
  if (!r.ok) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.cpu_ms = 1e3 * (bench::ChildrenCpuSeconds() - c0);
  return r;
}

void Measure(const std::string& base, int files, int64_t total, int rounds) {
  const std::string src = base + "/src", dst = base + "/dst", copy = base + "/copy";
  MakeTree(src, files, total);
  (void)!std::system(("find " + src + " -type f -exec cat {} + >/dev/null").c_str());  // warm the page cache

  Run push, hash_ref;
  for (int i = 0; i < rounds; ++i) {
    push.Take(InChild([&] {
      NullBlobs none;
      platform::CancelToken ctx;
      auto r = filesync::CollectTree(ctx, src, &none, filesync::DefaultCollectOptions());
      return r.ok() && !r->truncated && static_cast<int>(r->entries.size()) == files;
    }));
    hash_ref.Take(Shell("cd " + src + " && find . -type f -print0 | xargs -0 sha256sum >/dev/null"));
  }

  // The manifest to restore, with where each blob lies in the source tree.
  platform::CancelToken ctx;
  TreeBlobs blobs;
  LocatingBlobs locate(&blobs);
  auto scan = filesync::CollectTree(ctx, src, &locate, filesync::DefaultCollectOptions());
  vocab::FileManifestPayload manifest;
  manifest.baseline_kind = "none";
  manifest.files = scan->entries;
  for (const auto& e : scan->entries) {
    const std::string path = src + "/" + e.path;
    if (!e.chunked) {
      blobs.pieces[e.hash] = {path, 0, e.size};
      continue;
    }
    for (int64_t off = 0; off < e.size; off += filesync::kDefaultChunkBytes) {
      std::ifstream f(path, std::ios::binary);
      f.seekg(off);
      std::string piece(static_cast<std::size_t>(std::min<int64_t>(filesync::kDefaultChunkBytes, e.size - off)), '\0');
      f.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      blobs.pieces[vocab::ContentHash(piece)] = {path, off, static_cast<int64_t>(piece.size())};
    }
  }
  Run restore, copy_ref;
  for (int i = 0; i < rounds; ++i) {
    fs::remove_all(dst);
    fs::remove_all(copy);
    restore.Take(InChild([&] {
      filesync::BlobChunkTransfer chunks(&blobs, filesync::kDefaultChunkBytes);
      filesync::RestoreOptions opts;
      opts.Chunks = &chunks;
      platform::CancelToken c;
      auto r = filesync::RestoreManifest(c, dst, &manifest, &blobs, opts);
      return r.ok() && r->restored == files;
    }));
    copy_ref.Take(Shell("cp -r " + src + " " + copy));
  }

  std::printf("%d files / %lld MiB, best of %d\n", files, static_cast<long long>(total >> 20), rounds);
  std::printf("  push collection (sniff, hash, plan)         %8.1f ms  CPU %8.1f ms  peak RSS %6ld KiB (+%ld)%s\n",
              push.ms, push.cpu_ms, push.rss_kib, push.grown_kib, push.ok ? "" : "  FAILED");
  std::printf("  find -type f | xargs sha256sum (reference)  %8.1f ms  CPU %8.1f ms  ratio %.2f wall, %.2f CPU\n",
              hash_ref.ms, hash_ref.cpu_ms, push.ms / hash_ref.ms, push.cpu_ms / hash_ref.cpu_ms);
  std::printf("  restore (verify, part file, rename)         %8.1f ms  CPU %8.1f ms  peak RSS %6ld KiB (+%ld)%s\n",
              restore.ms, restore.cpu_ms, restore.rss_kib, restore.grown_kib, restore.ok ? "" : "  FAILED");
  std::printf("  cp -r (reference)                           %8.1f ms  CPU %8.1f ms  ratio %.2f wall, %.2f CPU\n",
              copy_ref.ms, copy_ref.cpu_ms, restore.ms / copy_ref.ms, restore.cpu_ms / copy_ref.cpu_ms);
  std::printf("  restore's busiest thread                    %8.1f ms CPU              ratio %.2f to cp -r CPU\n",
              restore.busiest_cpu_ms, restore.busiest_cpu_ms / copy_ref.cpu_ms);
  fs::remove_all(src);
  fs::remove_all(dst);
  fs::remove_all(copy);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int64_t total = (argc > 2 ? std::atoll(argv[2]) : 500) << 20;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  char tmpl[] = "/tmp/vt-bench-sync-XXXXXX";
  const std::string base = ::mkdtemp(tmpl);
  Measure(base, files / 4, total / 4, rounds);
  Measure(base, files, total, rounds);
  fs::remove_all(base);
  return 0;
}
