// `vantrel pair --api <fake gateway>` up to the QR code on the terminal
// (standard input from /dev/null, so no tier menu), beside `vantrel version`
// and a bare POST /api/workspaces to the same gateway done in-process: what
// pair costs above the network round trips it must make.
//
// Usage: vt_bench_pair path/to/vantrel path/to/fake-gateway [runs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway/transport.h"
#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_signal.h"
#include "run_program.h"


namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s path/to/vantrel path/to/fake-gateway [runs]\n", argv[0]);
    return 2;
  }
  std::string vantrel = argv[1], fake = argv[2];
  int runs = argc > 3 ? std::atoi(argv[3]) : 30;
  std::string dir = platform::MakeTempDir(platform::TempDir(), "vt-bench-pair-").value();
  fs::create_directories(dir + "/proj");
  // The gateway picks a free port and names its address on its first line.
  platform::ProcessSpec gspec;
  gspec.program = fake;
  gspec.in = platform::Stdio::Inherit();
  gspec.out = platform::Stdio::Pipe();
  gspec.err = platform::Stdio::Inherit();
  auto started = platform::StartDirect(gspec);
  if (!started.ok()) return 1;
  std::unique_ptr<platform::Process> gw = std::move(*started);
  auto gw_out = gw->TakeStdout();
  std::string first = platform::ReadLine(*gw_out).value_or("");
  const std::string prefix = "fake-gateway listening on ";
  if (first.rfind(prefix, 0) != 0) {
    std::fprintf(stderr, "fake-gateway did not start: %s\n", first.c_str());
    return 1;
  }
  std::string api = first.substr(prefix.size());
  gateway::Transport t;
  for (int i = 0; i < 100; ++i) {
    gateway::HttpRequest req;
    req.method = "GET";
    req.url = api + "/healthz";
    if (auto r = t.Send(req); r.ok() && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> env = {"HOME=" + dir, "MARROWBAY_CONFIG_DIR=" + dir + "/state", "MARROWBAY_DEVICE=bench",
                                  "MARROWBAY_FIXTURE=0", "MARROWBAY_MANAGEMENT_PORT=1"};
  double version = bench::MeanRunMs({vantrel, "version"}, env, runs);
  double pair = bench::MeanRunMs({vantrel, "pair", "--api", api, "--path", dir + "/proj"}, env, runs);
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    gateway::HttpRequest req;
    req.method = "POST";
    req.url = api + "/api/workspaces";
    req.headers = {{"Content-Type", "application/json"}, {"X-Device-Id", "bench"}};
    req.has_body = true;
    req.body = R"({"local_paths":{},"name":"b"})";
    (void)t.Send(req);
  }
  double post = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / runs;
  (void)platform::SignalProcess(gw->pid(), platform::ProcessSignal::kTerminate);
  (void)gw->Wait();
  fs::remove_all(dir);
  std::printf("vantrel pair to the QR code, mean of %d runs:\n", runs);
  std::printf("  pair --api <loopback fake gateway>   %8.2f ms\n", pair);
  std::printf("  reference: vantrel version           %8.2f ms\n", version);
  std::printf("  reference: one POST /api/workspaces  %8.2f ms (in-process, warm connection)\n", post);
  return pair < 0 || version < 0 ? 1 : 0;
}
