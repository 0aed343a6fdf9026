// The resident executor at rest and at work, against the fake-gateway
// program on loopback:
//  1. idle: `vantrel run` polling every 3 s for 60 s (--seconds N to
//     change): resident memory and CPU, beside an idle `sleep` over the
//     same window;
//  2. busy: requests per minute the executor sends while 4 tasks run (the
//     scripted-turn build, each task pushing progress and sleeping);
//  3. latency: time from a task appearing at the gateway to its claim.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kWs = "ws-bench";
constexpr const char* kToken = "tok-bench";
constexpr const char* kAdmin = "admin-bench";

struct Proc {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Proc Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipe_out) {
  int fds[2] = {-1, -1};
  if (pipe_out && ::pipe(fds) != 0) std::abort();
  Proc p;
  p.pid = ::fork();
  if (p.pid == 0) {
    if (pipe_out) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(argv[0].c_str(), a.data(), e.data());
    ::_exit(127);
  }
  if (pipe_out) {
    ::close(fds[1]);
    p.out = ::fdopen(fds[0], "r");
  }
  return p;
}

void Stop(Proc& p) {
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
  if (p.out) ::fclose(p.out);
  p = Proc{};
}

// utime + stime in clock ticks, and VmRSS in KiB.
std::pair<long, long> Usage(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(f);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {ticks, rss};
}

struct Idle {
  double cpu_pct = 0;
  long rss_max_kib = 0;
};

Idle Watch(pid_t pid, int seconds) {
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
  return {100.0 * static_cast<double>(t1 - t0) / (static_cast<double>(::sysconf(_SC_CLK_TCK)) * secs), rss_max};
}

class Gateway {
 public:
  explicit Gateway(const std::string& dir) {
    p_ = Spawn({FAKE_GATEWAY_BIN, "--admin-token", kAdmin, "--workspace", std::string(kWs) + ":" + kToken},
               {"PATH=/usr/bin:/bin"}, true);
    char line[256] = {};
    if (!::fgets(line, sizeof line, p_.out)) std::abort();
    std::string l(line);
    api_ = l.substr(l.find("http://"));
    while (!api_.empty() && (api_.back() == '\n' || api_.back() == '\r')) api_.pop_back();
    port_ = std::stoi(api_.substr(api_.rfind(':') + 1));
    (void)dir;
  }
  ~Gateway() { Stop(p_); }
  const std::string& api() const { return api_; }

  Json Admin(const std::string& method, const std::string& path, const Json& body = Json()) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h = {{"X-Fake-Admin", kAdmin}};
    auto r = method == "GET" ? c.Get(path, h)
                             : method == "DELETE" ? c.Delete(path, h) : c.Post(path, h, body.dump(), "application/json");
    if (!r) return Json();
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }
  std::string Seed(const std::string& text) {
    return Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks", Json{{"text", text}}).value("id", "");
  }
  std::string Status(const std::string& id) {
    return Admin("GET", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id).value("status", "");
  }
  std::size_t RequestCount() { return Admin("GET", "/__fake/requests").value("requests", Json::array()).size(); }

 private:
  Proc p_;
  std::string api_;
  int port_ = 0;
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
  int seconds = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(5, std::atoi(argv[i + 1]));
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
    Proc sleeper = Spawn({"/bin/sleep", std::to_string(seconds + 5)}, {"PATH=/usr/bin:/bin"}, false);
    std::thread ref_thread;
    Idle ref;
    ref_thread = std::thread([&] { ref = Watch(sleeper.pid, seconds); });
    Idle idle = Watch(agent.pid, seconds);
    ref_thread.join();
    std::size_t polls = gw.RequestCount() - before;
    std::printf("idle executor (poll every 3 s)      RSS max %6.1f MiB   CPU %.3f %%   %zu requests\n",
                idle.rss_max_kib / 1024.0, idle.cpu_pct, polls);
    std::printf("reference: idle `sleep`              RSS max %6.1f MiB   CPU %.3f %%\n", ref.rss_max_kib / 1024.0,
                ref.cpu_pct);
    std::printf("goals: RSS under 15 MiB, CPU under 0.1 %%\n\n");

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
    Stop(sleeper);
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
    std::printf("reference: polls alone at 3 s        20 requests/min; one heartbeat a task a minute\n");
    Stop(agent);
  }
  fs::remove_all(dir);
  return 0;
}
