// `vantrel push` and `vantrel pull` as a user runs them, against the
// fake-gateway program on loopback, beside the plain commands that touch
// the same bytes in one run: a tree of 5,000 files / 123 MiB (a few dozen
// of them large enough to go as chunk plans), pushed from a folder that is
// not a git repository (every file travels) and pulled into an empty one.
//  - push beside `find -type f -print0 | xargs -0 sha256sum` (the hashing
//    any push has to do), once into a fresh gateway and once more with
//    nothing changed (with the number of blobs the gateway received);
//  - push into a gateway that keeps its state in a file (--state);
//  - pull beside `cp -r` of the same tree.
// Every figure is a whole process, wall-clock, the best of `rounds` runs
// taken in turn with its reference: on a shared machine the load only ever
// adds time.
//
//   vt_bench_sync_commands [files] [MiB] [rounds]   (5000 123 3)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "child_proc.h"
#include "run_program.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kWs = "ws-sync-bench";
constexpr const char* kToken = "tok-sync-bench";
constexpr const char* kAdmin = "admin-sync-bench";

// The tree: most files a few KiB to a few dozen, one in a hundred large
// enough (~1 MiB) to be cut into chunks; the sizes are scaled so that the
// whole comes to `mib`.
void MakeTree(const fs::path& root, int files, int mib) {
  std::mt19937 rng(7);
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (int i = 0; i < files; ++i) {
    std::size_t s = (i % 100 == 99) ? 900 * 1024 + rng() % (200 * 1024) : 512 + rng() % (40 * 1024);
    sizes.push_back(s);
    total += s;
  }
  const double scale = double(std::size_t(mib) << 20) / double(total);
  std::string buf;
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("pkg" + std::to_string(i / 100)) / ("mod" + std::to_string(i % 7));
    fs::create_directories(dir);
    buf.resize(std::max<std::size_t>(1, std::size_t(double(sizes[i]) * scale)));
    for (auto& c : buf) c = static_cast<char>('a' + rng() % 26);
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt"), std::ios::binary) << buf;
  }
}

class Gateway {
 public:
  explicit Gateway(const std::string& state) {
    std::vector<std::string> argv = {FAKE_GATEWAY_BIN, "--admin-token", kAdmin, "--workspace",
                                     std::string(kWs) + ":" + kToken};
    if (!state.empty()) {
      argv.push_back("--state");
      argv.push_back(state);
    }
    p_ = bench::Spawn(argv, {"PATH=/usr/bin:/bin"}, true);
    std::string l = bench::ReadLine(p_);
    if (l.empty()) std::abort();
    port_ = std::stoi(l.substr(l.rfind(':') + 1));
  }
  ~Gateway() { bench::Stop(p_); }
  std::string Api() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Blobs the gateway received since the last call.
  int BlobPuts() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(300);
    auto r = c.Get("/__fake/requests", {{"X-Fake-Admin", kAdmin}});
    int n = 0;
    if (r && r->status == 200) {
      const Json log = Json::parse(r->body, nullptr, false);
      for (const auto& q : log["requests"]) {
        if (q.value("method", "") == "POST" && q.value("path", "").find("/blobs/") != std::string::npos) ++n;
      }
    }
    c.Delete("/__fake/requests", {{"X-Fake-Admin", kAdmin}});
    return n;
  }

 private:
  bench::Proc p_;
  int port_ = 0;
};

struct Best {
  double ours = 1e300, ref = 1e300;
  void Take(double o, double r) {
    if (o >= 0) ours = std::min(ours, o);
    if (r >= 0) ref = std::min(ref, r);
  }
  void Print(const char* what, const char* ref_name) const {
    std::printf("  %-34s %9.0f ms   %-28s %9.0f ms   %5.2f×\n", what, ours, ref_name, ref, ours / ref);
  }
};

std::vector<std::string> Vantrel(const std::string& word, const fs::path& folder, const std::string& api,
                                 const std::string& device) {
  std::vector<std::string> argv = {VANTREL_BIN, word, "--path", folder.string(), "--api", api, "--ws", kWs,
                                   "--token", kToken, "--device", device};
  if (word == "pull") {
    argv.push_back("--from");
    argv.push_back("dev-src");
  }
  return argv;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 123;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("vt-bench-sync-" + std::to_string(platform::CurrentPid()));
  const fs::path src = dir / "src";
  MakeTree(src, files, mib);
  fs::create_directories(dir / "config");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "config").string(),
                                  "MARROWBAY_CONFIG_DIR=" + (dir / "config" / ".marrowbay").string()};
  const std::vector<std::string> hash_ref = {"/bin/sh", "-c",
                                             "find '" + src.string() + "' -type f -print0 | xargs -0 sha256sum"};
  std::printf("push and pull of %d files / %d MiB through fake-gateway on loopback, whole processes, best of %d\n",
              files, mib, rounds);

  Best push, again, kept, pull;
  int first_blobs = 0, again_blobs = 0;
  for (int r = 0; r < rounds; ++r) {
    Gateway gw("");
    const double p = bench::RunOnceMs(Vantrel("push", src, gw.Api(), "dev-src"), env);
    first_blobs = gw.BlobPuts();
    push.Take(p, bench::RunOnceMs(hash_ref, env));
    const double a = bench::RunOnceMs(Vantrel("push", src, gw.Api(), "dev-src"), env);
    again_blobs = gw.BlobPuts();
    again.Take(a, bench::RunOnceMs(hash_ref, env));

    const fs::path dst = dir / ("dst" + std::to_string(r));
    const fs::path copy = dir / ("copy" + std::to_string(r));
    fs::create_directories(dst);
    pull.Take(bench::RunOnceMs(Vantrel("pull", dst, gw.Api(), "dev-dst"), env),
              bench::RunOnceMs({"/bin/cp", "-r", src.string(), copy.string()}, env));
    fs::remove_all(dst);
    fs::remove_all(copy);

    const fs::path state = dir / ("state" + std::to_string(r));
    fs::create_directories(state);
    Gateway kept_gw((state / "gw.json").string());
    kept.Take(bench::RunOnceMs(Vantrel("push", src, kept_gw.Api(), "dev-src"), env), bench::RunOnceMs(hash_ref, env));
  }
  push.Print("vantrel push (fresh gateway)", "find | xargs sha256sum");
  std::printf("  %-34s %d blobs sent\n", "", first_blobs);
  again.Print("vantrel push (nothing changed)", "find | xargs sha256sum");
  std::printf("  %-34s %d blobs sent\n", "", again_blobs);
  kept.Print("vantrel push (gateway --state)", "find | xargs sha256sum");
  pull.Print("vantrel pull (empty folder)", "cp -r");
  fs::remove_all(dir);
  return 0;
}
