// The resident executor at rest and at work, against the fake-gateway
// program on loopback:
//  1. idle: `vantrel run` polling every 3 s for 60 s (--seconds N to
//     change): resident memory and CPU, beside a bare libcurl loop polling
//     the same address every 3 s on one handle, and an idle `sleep`;
//  2. latency: time from a task appearing at the gateway to its claim;
//  3. busy: requests per minute the executor sends while 4 tasks run (the
//     scripted-turn build, each task pushing progress and sleeping);
//  4. idle after work: the same executor once it has carried out 200 tasks
//     (--tasks N) at --max-parallel 4, four Runtime kinds in turn, then
//     polls again: memory and CPU over the same window.
//
//   vt_bench_executor_idle [--seconds N] [--tasks N]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "child_proc.h"
#include "fake_gateway_proc.h"
#include "platform/liveness.h"
#include "platform/resource_usage.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kWs = "ws-bench";
constexpr const char* kToken = "tok-bench";
constexpr const char* kAdmin = "admin-bench";

using bench::Proc;
using bench::Spawn;
using bench::Stop;

// CPU time in 100-nanosecond units, and the resident size in KiB.
std::pair<std::uint64_t, long> Usage(platform::Pid pid) {
  return {platform::ProcessCpuTime(pid).value_or(0), platform::ProcessResidentKiB(pid).value_or(0)};
}

struct Idle {
  double cpu_pct = 0;
  long rss_max_kib = 0;
};

Idle Watch(platform::Pid pid, int seconds) {
  auto [t0, r0] = Usage(pid);
  long rss_max = r0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss_max = std::max(rss_max, Usage(pid).second);
  }
  auto [t1, r1] = Usage(pid);
  rss_max = std::max(rss_max, r1);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {100.0 * static_cast<double>(t1 - t0) / (1e7 * secs), rss_max};
}

class Gateway : public bench::FakeGatewayProc {
 public:
  explicit Gateway(const std::string&) : FakeGatewayProc(kAdmin, kWs, kToken) {}
  std::string Seed(const std::string& text) { return FakeGatewayProc::Seed(Json{{"text", text}}); }
};

std::vector<std::string> AgentEnv(const std::string& dir, const std::string& api) {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + dir,
          "MARROWBAY_CONFIG_DIR=" + dir + "/state",
          "MARROWBAY_API=" + api,
          std::string("MARROWBAY_WS=") + kWs,
          std::string("MARROWBAY_TOKEN=") + kToken,
          "MARROWBAY_PATH=" + dir + "/proj",
          "MARROWBAY_DEVICE=cli-bench"};
}

// The reference: what polling costs at the least, a GET of the pending
// queue every `every` on one reused libcurl handle, its answer discarded.
int CurlPollLoop(const std::string& url, const std::string& device, const std::string& token,
                 std::chrono::milliseconds every) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("X-Device-Id: " + device).c_str());
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  for (;;) {
    curl_easy_perform(h);
    std::this_thread::sleep_for(every);
  }
}

// `sleep` and the libcurl loop watched over the same window as `pid`.
struct Watched {
  Idle agent, curl_loop, sleeper;
};

Watched WatchBeside(pid_t pid, int seconds, const std::string& api) {
  const std::string url = api + "/api/workspaces/" + kWs + "/commands?status=pending";
  Proc curl_loop = Spawn({"/proc/self/exe", "--curl-poll", url, "cli-bench", kToken}, {"PATH=/usr/bin:/bin"}, false);
  Proc sleeper = Spawn({"/bin/sleep", std::to_string(seconds + 5)}, {"PATH=/usr/bin:/bin"}, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the loop's start is not its idle cost
  Watched w;
  std::thread a([&] { w.curl_loop = Watch(curl_loop.pid, seconds); });
  std::thread b([&] { w.sleeper = Watch(sleeper.pid, seconds); });
  w.agent = Watch(pid, seconds);
  a.join();
  b.join();
  Stop(curl_loop);
  Stop(sleeper);
  return w;
}

void PrintWatched(const char* what, const Watched& w, std::size_t requests) {
  std::printf("%-36s RSS max %6.1f MiB   CPU %.3f %%   %zu requests\n", what, w.agent.rss_max_kib / 1024.0,
              w.agent.cpu_pct, requests);
  std::printf("reference: bare libcurl poll loop    RSS max %6.1f MiB   CPU %.3f %%\n", w.curl_loop.rss_max_kib / 1024.0,
              w.curl_loop.cpu_pct);
  std::printf("reference: idle `sleep`              RSS max %6.1f MiB   CPU %.3f %%\n", w.sleeper.rss_max_kib / 1024.0,
              w.sleeper.cpu_pct);
  std::printf("goals: RSS under 15 MiB, CPU under 0.05 %%\n\n");
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--curl-poll") {
    return CurlPollLoop(argv[2], argv[3], argv[4], std::chrono::seconds(3));
  }
  int seconds = 60, tasks = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(5, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--tasks") tasks = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/vt-bench-exec-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  fs::create_directories(dir + "/proj");

  std::printf("executor_idle: %d s windows, fake gateway on loopback\n\n", seconds);
  {
    Gateway gw(dir);
    Proc agent = Spawn({VANTREL_BIN, "run", "--interval", "3s"}, AgentEnv(dir, gw.api()), false);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up (registration, probes) done
    std::size_t before = gw.RequestCount();
    Watched idle = WatchBeside(agent.pid, seconds, gw.api());
    PrintWatched("idle executor (poll every 3 s)", idle, gw.RequestCount() - before);

    // Latency from a task appearing to its claim (the real program's turn is
    // not built: the task is then reported failed at once, which is fine here).
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      std::string id = gw.Seed("latency probe " + std::to_string(i));
      WaitFor([&] { return gw.Status(id) != "pending"; }, std::chrono::seconds(30));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(700 * (i + 1)));  // different phases of the poll
    }
    std::sort(ms.begin(), ms.end());
    std::printf("task appears -> claimed (poll 3 s, 5 probes)   min %.0f ms   median %.0f ms   max %.0f ms\n",
                ms.front(), ms[ms.size() / 2], ms.back());
    std::printf("reference: half the polling interval          1500 ms on average, 3000 ms at most\n\n");
    Stop(agent);
  }
  {
    // Four running tasks of four kinds, each pushing progress and sleeping.
    fs::remove_all(dir + "/state");
    Gateway gw(dir);
    for (const char* kind : {"claude", "codex", "gemini", "qwen"}) {
      gw.Seed(std::string("kind: ") + kind + "\nprogress: 3\nsleep: " + std::to_string(seconds + 30) + "s");
    }
    Proc agent = Spawn({VANTREL_SCRIPTED_BIN, "run", "--interval", "3s", "--max-parallel", "4"},
                       AgentEnv(dir, gw.api()), false);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::size_t before = gw.RequestCount();
    Idle busy = Watch(agent.pid, seconds);
    double per_min = 60.0 * static_cast<double>(gw.RequestCount() - before) / seconds;
    std::printf("4 running tasks                      RSS max %6.1f MiB   CPU %.3f %%   %.1f requests/min\n",
                busy.rss_max_kib / 1024.0, busy.cpu_pct, per_min);
    std::printf("reference: polls alone at 3 s        20 requests/min; one heartbeat a task a minute\n\n");
    Stop(agent);
  }
  {
    // Many short tasks of four kinds at --max-parallel 4, then rest.
    fs::remove_all(dir + "/state");
    Gateway gw(dir);
    const char* kinds[] = {"claude", "codex", "gemini", "qwen"};
    std::vector<std::string> ids;
    for (int i = 0; i < tasks; ++i) {
      ids.push_back(gw.Seed(std::string("kind: ") + kinds[i % 4] + "\nprogress: 3\nanswer: task " + std::to_string(i)));
    }
    Proc agent = Spawn({VANTREL_SCRIPTED_BIN, "run", "--interval", "3s", "--max-parallel", "4"},
                       AgentEnv(dir, gw.api()), false);
    const auto t0 = Clock::now();
    bool all = true;
    for (const auto& id : ids) {
      all = all && WaitFor([&] { return gw.Status(id) == "done"; }, std::chrono::seconds(120));
    }
    std::printf("%d tasks at --max-parallel 4          %s in %.1f s\n", tasks, all ? "done" : "NOT all done",
                std::chrono::duration<double>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::size_t before = gw.RequestCount();
    Watched after = WatchBeside(agent.pid, seconds, gw.api());
    PrintWatched("idle executor after that work", after, gw.RequestCount() - before);
    Stop(agent);
  }
  fs::remove_all(dir);
  return 0;
}
