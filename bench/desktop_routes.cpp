// The console's routes, served by the marrowbay-desktop program as built (a
// process of its own, as a user runs it), beside the same vantrel commands
// run directly from a shell, side by side in one run, against the fake
// gateway: what the console adds to each command (goal: at most 1.2 times
// the direct run plus 2 ms). vantrel's own start-up, paid once per route,
// is printed beside.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_proc.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/std_streams.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRuns = 20;

// The fake gateway with one workspace; its address, or "" when it did not start.
std::string StartGateway(bench::Proc* gw) {
  *gw = bench::Spawn({FAKE_GATEWAY_BIN, "--workspace", "ws-bench:tok-bench"}, platform::Environ(), true);
  std::string l = bench::ReadLine(*gw);
  auto at = l.find("http://");
  if (at == std::string::npos) return {};
  return l.substr(at);
}

// The console as a user runs it; its port and the cookie with its key, from
// the address it prints.
struct Desktop {
  bench::Proc proc;
  int port = 0;
  std::string cookie;
};
bool StartDesktop(const std::vector<std::string>& env, Desktop* d) {
  d->proc = bench::Spawn({DESKTOP_BIN, "--port", "0", "--no-open"}, env, true);
  const std::string line = bench::ReadLine(d->proc);
  const auto key = line.find("/?key=");
  if (line.rfind("http://127.0.0.1:", 0) != 0 || key == std::string::npos) return false;
  d->port = std::stoi(line.substr(17));
  d->cookie = "marrowbay_console_" + std::to_string(d->port) + "=" + line.substr(key + 6);
  while (!d->cookie.empty() && (d->cookie.back() == '\n' || d->cookie.back() == '\r')) d->cookie.pop_back();
  return true;
}

double MeanRouteMs(const Desktop& d, const std::string& path) {
  double total = 0;
  for (int i = 0; i < kRuns + 1; ++i) {
    httplib::Client c("127.0.0.1", d.port);
    c.set_read_timeout(120, 0);
    c.set_default_headers({{"Cookie", d.cookie}});
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get(path.c_str());
    if (!r || r->status != 200) return -1;
    if (i > 0) total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  return total / kRuns;
}

}  // namespace

int main() {
  const std::string dir = platform::MakeTempDir(platform::TempDir(), "vt-bench-desktop-").value();
  // Set before any thread starts: the console and the direct runs inherit it.
  (void)platform::SetEnvBeforeThreads("MARROWBAY_CONFIG_DIR", dir + "/state");
  (void)platform::SetEnvBeforeThreads("MARROWBAY_MANAGEMENT_PORT", "1");
  bench::Proc gw;
  const std::string api = StartGateway(&gw);
  if (api.empty()) {
    std::fprintf(stderr, "fake-gateway did not start\n");
    return 1;
  }
  fs::create_directories(dir + "/state");
  fs::create_directories(dir + "/proj");
  std::ofstream(dir + "/state/config.json") << "{\"api\":\"" << api
                                            << "\",\"workspace\":\"ws-bench\",\"token\":\"tok-bench\",\"device\":\"cli-bench\","
                                               "\"path\":\""
                                            << dir << "/proj\"}";

  // The console and its vantrel find the state in the bench's folder.
  std::vector<std::string> env = platform::Environ();
  env.push_back("PATH=" + fs::path(VANTREL_BIN).parent_path().string() + ":/usr/bin:/bin");
  env = platform::DedupEnv(env);
  Desktop desk;
  if (!StartDesktop(env, &desk)) {
    std::fprintf(stderr, "marrowbay-desktop did not start\n");
    return 1;
  }

  const double startup = bench::MeanRunMs({VANTREL_BIN, "version"}, {}, kRuns);
  std::printf("vantrel start-up (vantrel version, direct): %.2f ms\n", startup);
  std::printf("console route without a command (/api/version): %.2f ms\n\n", MeanRouteMs(desk, "/api/version"));
  std::printf("%-22s %-34s %10s %10s %7s  %s\n", "route", "vantrel words", "route ms", "direct ms", "ratio", "goal");
  struct Row {
    const char* route;
    std::vector<std::string> commands;  // run one after another in the direct shell
  } rows[] = {
      {"/api/agent/local", {"agents --json"}},
      {"/api/perms", {"perms"}},
      {"/api/summary", {"agents --json"}},
      {"/api/tasks", {"task list --json"}},
      {"/api/perm-cards", {"perms --json"}},
      {"/api/runtime-state", {"runtime list --json", "runtimes --json"}},
      {"/api/env-state", {"env probe --json"}},
      // The check runs its independent commands side by side.
      {"/api/system-check",
       {"version", "agents --json", "console --json", "runtime list --json", "runtimes --json", "perms --json",
        "env probe --json"}},
  };
  for (const auto& r : rows) {
    std::string script, words;
    for (const auto& c : r.commands) {
      script += (script.empty() ? "" : "; ") + std::string(VANTREL_BIN) + " " + c + " > /dev/null";
      words += (words.empty() ? "" : ", ") + c;
    }
    // A command that fails in the sequence still costs its time, as it does
    // in the check, which reports it.
    if (r.commands.size() > 1) {
      words = std::to_string(r.commands.size()) + " commands";
      script += "; exit 0";
    }
    const double route = MeanRouteMs(desk, r.route);
    const double direct = bench::MeanRunMs({"/bin/sh", "-c", script}, {}, kRuns);
    const bool met = route >= 0 && direct >= 0 && route <= 1.2 * direct + 2.0;
    std::printf("%-22s %-34s %10.2f %10.2f %7.2f  %s\n", r.route, words.c_str(), route, direct,
                direct > 0 ? route / direct : 0.0, met ? "met" : "NOT met");
  }
  bench::Stop(desk.proc);
  bench::Stop(gw);
  fs::remove_all(dir);
  return 0;
}
