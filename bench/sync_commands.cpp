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
// Every figure is a whole process, wall-clock and CPU (user and system, the
// children it waited for included), the best of `rounds` runs taken in turn
// with its reference: on a shared machine the load only ever adds time, and
// adds less to CPU time than to wall time. Beside them, the CPU fake-gateway
// spent serving a round's two pushes and its pull, and the load average.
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
#include "cpu_time.h"
#include "run_program.h"
#include "platform/paths.h"
#include "platform/resource_usage.h"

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
  ~Gateway() { StopCpuMs(); }
  // Stops the gateway; the CPU milliseconds it used in all.
  double StopCpuMs() {
    if (p_.pid <= 0) return 0;
    const double c0 = bench::ChildrenCpuSeconds();
    bench::Stop(p_);
    return (bench::ChildrenCpuSeconds() - c0) * 1000;
  }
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

// One whole run: wall-clock and CPU milliseconds (negative when it failed).
struct Run {
  double ms = -1, cpu_ms = -1;
};

Run RunOnce(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const double c0 = bench::ChildrenCpuSeconds();
  Run r;
  r.ms = bench::RunOnceMs(argv, env);
  if (r.ms >= 0) r.cpu_ms = (bench::ChildrenCpuSeconds() - c0) * 1000;
  return r;
}

struct Best {
  double ours = 1e300, ref = 1e300, ours_cpu = 1e300, ref_cpu = 1e300;
  void Take(const Run& o, const Run& r) {
    if (o.ms >= 0) ours = std::min(ours, o.ms), ours_cpu = std::min(ours_cpu, o.cpu_ms);
    if (r.ms >= 0) ref = std::min(ref, r.ms), ref_cpu = std::min(ref_cpu, r.cpu_ms);
  }
  void Print(const char* what, const char* ref_name) const {
    std::printf("  %-31s %6.0f ms (CPU %5.0f)   %-23s %6.0f ms (CPU %5.0f)   %5.2f× wall  %5.2f× CPU\n", what, ours,
                ours_cpu, ref_name, ref, ref_cpu, ours / ref, ours_cpu / ref_cpu);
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
  double fake_cpu = 1e300;
  for (int r = 0; r < rounds; ++r) {
    Gateway gw("");
    const Run p = RunOnce(Vantrel("push", src, gw.Api(), "dev-src"), env);
    first_blobs = gw.BlobPuts();
    push.Take(p, RunOnce(hash_ref, env));
    const Run a = RunOnce(Vantrel("push", src, gw.Api(), "dev-src"), env);
    again_blobs = gw.BlobPuts();
    again.Take(a, RunOnce(hash_ref, env));

    const fs::path dst = dir / ("dst" + std::to_string(r));
    const fs::path copy = dir / ("copy" + std::to_string(r));
    fs::create_directories(dst);
    pull.Take(RunOnce(Vantrel("pull", dst, gw.Api(), "dev-dst"), env),
              RunOnce({"/bin/cp", "-r", src.string(), copy.string()}, env));
    fs::remove_all(dst);
    fs::remove_all(copy);
    fake_cpu = std::min(fake_cpu, gw.StopCpuMs());

    const fs::path state = dir / ("state" + std::to_string(r));
    fs::create_directories(state);
    Gateway kept_gw((state / "gw.json").string());
    kept.Take(RunOnce(Vantrel("push", src, kept_gw.Api(), "dev-src"), env), RunOnce(hash_ref, env));
  }
  push.Print("vantrel push (fresh gateway)", "find | xargs sha256sum");
  std::printf("  %-34s %d blobs sent\n", "", first_blobs);
  again.Print("vantrel push (nothing changed)", "find | xargs sha256sum");
  std::printf("  %-34s %d blobs sent\n", "", again_blobs);
  kept.Print("vantrel push (gateway --state)", "find | xargs sha256sum");
  pull.Print("vantrel pull (empty folder)", "cp -r");
  std::printf("  fake-gateway CPU serving both pushes and the pull: %.0f ms; load average %.1f\n", fake_cpu,
              platform::LoadAverage().value_or(-1));
  fs::remove_all(dir);
  return 0;
}
