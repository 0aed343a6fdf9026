// `vantrel pair --api <fake gateway>` up to the QR code on the terminal
// (standard input from /dev/null, so no tier menu), beside `vantrel version`
// and a bare POST /api/workspaces to the same gateway done in-process: what
// pair costs above the network round trips it must make.
//
// Usage: vt_bench_pair path/to/vantrel path/to/fake-gateway [runs]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway/transport.h"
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
  char tmpl[] = "/tmp/vt-bench-pair-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  fs::create_directories(dir + "/proj");
  // The gateway picks a free port and names its address on its first line.
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 1;
  pid_t gw;
  char* gargs[] = {fake.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  if (posix_spawn(&gw, gargs[0], &fa, nullptr, gargs, environ) != 0) return 1;
  ::close(pipefd[1]);
  std::string first;
  char c;
  while (::read(pipefd[0], &c, 1) == 1 && c != '\n') first += c;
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
  ::kill(gw, SIGTERM);
  ::waitpid(gw, nullptr, 0);
  fs::remove_all(dir);
  std::printf("vantrel pair to the QR code, mean of %d runs:\n", runs);
  std::printf("  pair --api <loopback fake gateway>   %8.2f ms\n", pair);
  std::printf("  reference: vantrel version           %8.2f ms\n", version);
  std::printf("  reference: one POST /api/workspaces  %8.2f ms (in-process, warm connection)\n", post);
  return pair < 0 || version < 0 ? 1 : 0;
}
