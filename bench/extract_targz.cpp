// Safe extraction of a large tar.gz (many files in nested folders, links
// among them) beside `tar -xzf` of the same archive. Usage:
// vt_bench_extract_targz [files] (20000) [KiB per file] (16).
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "provision/extract.h"

namespace {
using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

// Builds one archive, unpacks it three times with each extractor in turn, and prints the best time
// of each. A failure on either side ends the run with 1, so no ratio is printed from a broken
// round.
int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int kib = argc > 2 ? std::atoi(argv[2]) : 16;
  char tmpl[] = "/tmp/vt-bench-extract-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string tgz = dir + "/a.tar.gz";
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, tgz.c_str());
  std::mt19937 rng(7);
  std::string data(static_cast<std::size_t>(kib) * 1024, 'x');
  for (int i = 0; i < files; ++i) {
    // Only one byte in 64 is redrawn, 256 letters in a 16 KiB file, so the data compresses well
    // while the contents still vary. The fixed seed repeats the same contents on each run.
    for (std::size_t k = 0; k < data.size(); k += 64) data[k] = static_cast<char>('a' + rng() % 26);
    archive_entry* e = archive_entry_new();
    char name[96];
    std::snprintf(name, sizeof name, "top/d%d/s%d/f%d", i % 50, i % 7, i);
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The tar header carries the size, so it must be set before the header is written and match
    // the bytes that follow.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    if (i % 100 == 0) {
      archive_entry* l = archive_entry_new();
      char ln[96], target[64];
      std::snprintf(ln, sizeof ln, "top/d%d/link%d", i % 50, i);
      // The target is relative to the link's own folder: for i = 100, top/d0/link100 points to
      // s2/f100, which is top/d0/s2/f100, written just before.
      std::snprintf(target, sizeof target, "s%d/f%d", i % 7, i);
      archive_entry_set_pathname(l, ln);
      archive_entry_set_filetype(l, AE_IFLNK);
      archive_entry_set_symlink(l, target);
      archive_write_header(a, l);
      archive_entry_free(l);
    }
  }
  // Closing writes the archive's end and flushes gzip; the file is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  double ours = 1e18, ref = 1e18;
  for (int round = 0; round < 3; ++round) {
    // Clearing happens before the clock starts, so both sides fill an empty folder and neither
    // pays for deletion.
    std::filesystem::remove_all(dir + "/x");
    std::filesystem::remove_all(dir + "/y");
    std::filesystem::create_directories(dir + "/x");
    std::filesystem::create_directories(dir + "/y");
    auto t0 = Clock::now();
    base::Error err = provision::ExtractTarGz(tgz, dir + "/x", 1);
    ours = std::min(ours, Ms(Clock::now() - t0));
    if (err) {
      std::fprintf(stderr, "extract: %s\n", err.message().c_str());
      return 1;
    }
    t0 = Clock::now();
    // tar drops the leading "top/" here, and its time includes starting the shell and the program.
    if (std::system(("tar -xzf " + tgz + " -C " + dir + "/y --strip-components=1").c_str()) != 0) return 1;
    ref = std::min(ref, Ms(Clock::now() - t0));
  }
  std::printf("archive: %d files of %d KiB, %.1f MiB compressed\n", files, kib,
              std::filesystem::file_size(tgz) / 1048576.0);
  // The factor is our time over tar's: 300 ms against 200 ms prints 1.50 x.
  std::printf("safe ExtractTarGz          %9.1f ms  (%.2f x)\n", ours, ours / ref);
  std::printf("tar -xzf (reference)       %9.1f ms\n", ref);
  std::filesystem::remove_all(dir);
  return 0;
}
