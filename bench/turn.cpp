// The agent's own time per turn beside the Runtime's. A resident `vantrel
// run` works through tasks one after another on a git project of 10,000
// files (--files N), against the fake-gateway program, with a Runtime that
// answers at once (support/instant_claude.c: it writes one file and prints
// its result). Per turn, from the gateway's receive times and the Runtime's
// own clock:
//   before: claim received → Runtime started (our start of the turn: the
//           permission fetch, the workspace scans, the gate, the launch)
//   after:  Runtime's last byte → result received (judging, the scans and
//           the change set, the report)
//   Runtime: its start → its last byte
// Goal: before + after under 50 ms per turn. One warm-up turn is left out
// (first-use caches: the Runtime's version, the tool channel's verdict).
//
//   vt_bench_turn [--turns N] [--files N] [--boundary on|off]
//   (environment: VT_BENCH_VANTREL, VT_BENCH_WRAP, VT_BENCH_TIMELINE,
//   VT_TRACE_TURN, VT_BENCH_KEEP; see below)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kWs = "ws-bench-turn";
constexpr const char* kToken = "tok-bench-turn";
constexpr const char* kAdmin = "admin-bench-turn";

struct Options {
  int turns = 10;
  int files = 10000;
  std::string boundary = "on";
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--turns") o.turns = std::max(1, std::atoi(v.c_str()));
    if (k == "--files") o.files = std::max(1, std::atoi(v.c_str()));
    if (k == "--boundary") o.boundary = v;
  }
  return o;
}

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A git project of `n` small files in folders of 100, committed.
bool MakeProject(const std::string& root, int n) {
  for (int i = 0; i < n; ++i) {
    const fs::path dir = fs::path(root) / ("pkg" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  const std::string git = "git -C '" + root + "' -c user.name=bench -c user.email=bench@example.invalid ";
  return Sh(git + "init -q && " + git + "add -A && " + git + "commit -qm first");
}

class Gateway {
 public:
  explicit Gateway(const std::string& dir) {
    platform::ProcessSpec ps;
    ps.program = FAKE_GATEWAY_BIN;
    ps.args = {"--admin-token", kAdmin, "--workspace", std::string(kWs) + ":" + kToken};
    ps.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    ps.out = platform::Stdio::File(dir + "/gateway.out");
    ps.err = platform::Stdio::File(dir + "/gateway.err");
    auto p = platform::StartProcess(ps);
    if (!p.ok()) return;
    proc_ = std::move(*p);
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::ifstream in(dir + "/gateway.out");
      std::string line;
      if (std::getline(in, line) && line.find("http://") != std::string::npos) {
        api_ = line.substr(line.find("http://"));
        port_ = std::atoi(api_.substr(api_.rfind(':') + 1).c_str());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~Gateway() {
    if (proc_) proc_->KillTree(std::chrono::milliseconds(500));
  }
  bool ok() const { return port_ > 0; }
  const std::string& api() const { return api_; }

  Json Admin(const std::string& method, const std::string& path, const Json& body = Json()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    httplib::Headers h = {{"X-Fake-Admin", kAdmin}};
    auto r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
    if (!r) return Json::object();
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }
  std::string Seed(const std::string& text) {
    return Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks", Json{{"text", text}}).value("id", "");
  }
  Json Task(const std::string& id) { return Admin("GET", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id); }
  // When the gateway received `method` on a path ending in `suffix`
  // (microseconds since the epoch), 0 when it did not.
  long long ReceivedAt(const std::string& method, const std::string& suffix) {
    for (const auto& r : Admin("GET", "/__fake/requests").value("requests", Json::array())) {
      const std::string path = r.value("path", "");
      if (r.value("method", "") == method && path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return r.value("at_us", 0LL);
      }
    }
    return 0;
  }

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string api_;
  int port_ = 0;
};

struct Turn {
  double before_ms = 0, after_ms = 0, runtime_ms = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const Options opt = Parse(argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "vt-bench-turn-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl, proj = dir + "/proj", bin = dir + "/bin";
  fs::create_directories(bin);
  // The Runtime is known by its program name.
  fs::create_symlink(INSTANT_CLAUDE, bin + "/claude");
  std::printf("making a git project of %d files...\n", opt.files);
  if (!MakeProject(proj, opt.files)) {
    std::fprintf(stderr, "could not make the project\n");
    return 1;
  }

  Gateway gw(dir);
  if (!gw.ok()) {
    std::fprintf(stderr, "fake-gateway did not start\n");
    return 1;
  }
  gw.Admin("POST", std::string("/__fake/workspaces/") + kWs + "/grants",
           Json{{"device", "cli-bench"}, {"tiers", {"read", "write", "exec"}}});

  // VT_BENCH_VANTREL=PATH: the agent program to measure (another build of
  // it, to compare two binaries back to back); the one built beside the
  // bench by default.
  const char* agent_env = std::getenv("VT_BENCH_VANTREL");
  const std::string agent_bin = agent_env != nullptr && *agent_env != 0 ? agent_env : VANTREL_BIN;
  platform::ProcessSpec ps;
  ps.program = agent_bin;
  ps.args = {"run"};
  // VT_BENCH_WRAP="strace -f -tt -o FILE": the agent runs under that
  // command (words split at blanks), to see where its time goes.
  if (const char* wrap = std::getenv("VT_BENCH_WRAP"); wrap && *wrap) {
    std::vector<std::string> words;
    std::istringstream in(wrap);
    for (std::string w; in >> w;) words.push_back(w);
    ps.args.insert(ps.args.begin(), agent_bin);
    ps.args.insert(ps.args.begin(), words.begin() + 1, words.end());
    ps.program = words.front();
  }
  ps.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                    "HOME=" + dir,
                                    "MARROWBAY_CONFIG_DIR=" + dir + "/state",
                                    "MARROWBAY_API=" + gw.api(),
                                    std::string("MARROWBAY_WS=") + kWs,
                                    std::string("MARROWBAY_TOKEN=") + kToken,
                                    "MARROWBAY_PATH=" + proj,
                                    "MARROWBAY_DEVICE=cli-bench",
                                    "MARROWBAY_RUNTIME=" + bin + "/claude",
                                    "MARROWBAY_OS_BOUNDARY=" + opt.boundary};
  // VT_TRACE_TURN=1: the agent clocks the steps of its turns; the timeline
  // of the last turn shows them beside the gateway's requests.
  const bool traced = std::getenv("VT_TRACE_TURN") != nullptr;
  if (traced) ps.env->push_back("VT_TRACE_TURN=1");
  ps.out = platform::Stdio::File(dir + "/vantrel.out");
  ps.err = platform::Stdio::File(dir + "/vantrel.err");
  auto agent = platform::StartProcess(ps);
  if (!agent.ok()) {
    std::fprintf(stderr, "vantrel did not start: %s\n", agent.error().message().c_str());
    return 1;
  }

  const std::regex stamps(R"(rt_start_us=(\d+) rt_end_us=(\d+))");
  std::vector<Turn> turns;
  for (int i = 0; i <= opt.turns; ++i) {
    const std::string id = gw.Seed("在 bench-out.txt 里记一行 " + std::to_string(i));
    std::string status;
    for (int w = 0; w < 1200; ++w) {
      status = gw.Task(id).value("status", "");
      if (status == "done" || status == "failed" || status == "blocked") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Json task = gw.Task(id);
    std::smatch m;
    const std::string summary = task.value("summary", "");
    if (status != "done" || !std::regex_search(summary, m, stamps)) {
      std::fprintf(stderr, "turn %d ended %s: %s\n(see %s/vantrel.out)\n", i, status.c_str(), task.dump().c_str(),
                   dir.c_str());
      return 1;
    }
    const long long claim = gw.ReceivedAt("POST", "/commands/" + id + "/claim");
    const long long result = gw.ReceivedAt("POST", "/commands/" + id + "/result");
    const long long rt_start = std::stoll(m[1]), rt_end = std::stoll(m[2]);
    // VT_BENCH_TIMELINE: the last turn's requests at the gateway, in ms from
    // the claim, beside the Runtime's start and end.
    if (i == opt.turns && std::getenv("VT_BENCH_TIMELINE") != nullptr) {
      std::printf("timeline of the last turn (ms from the claim; Runtime %.1f → %.1f):\n", (rt_start - claim) / 1000.0,
                  (rt_end - claim) / 1000.0);
      std::vector<std::pair<long long, std::string>> events;
      for (const auto& r : gw.Admin("GET", "/__fake/requests").value("requests", Json::array())) {
        events.emplace_back(r.value("at_us", 0LL), r.value("method", "") + " " + r.value("path", ""));
      }
      // The agent's own steps (VT_TRACE_TURN): "vt-trace <µs> <thread> <step>".
      std::ifstream err(dir + "/vantrel.err");
      for (std::string line; traced && std::getline(err, line);) {
        std::istringstream words(line);
        std::string tag, thread, step;
        long long at = 0;
        if (!(words >> tag >> at >> thread) || tag != "vt-trace") continue;
        std::getline(words >> std::ws, step);
        events.emplace_back(at, "  · " + step);
      }
      std::sort(events.begin(), events.end());
      // The look at the workspace starts just before the claim is sent.
      for (const auto& [at, what] : events) {
        if (at < claim - 20000 || at > result) continue;
        std::printf("  %8.1f  %s\n", (at - claim) / 1000.0, what.c_str());
      }
    }
    if (i == 0) continue;  // the warm-up
    turns.push_back({(rt_start - claim) / 1000.0, (result - rt_end) / 1000.0, (rt_end - rt_start) / 1000.0});
  }
  (*agent)->KillTree(std::chrono::seconds(5));

  std::vector<double> before, after, ours, runtime;
  for (const Turn& t : turns) {
    before.push_back(t.before_ms);
    after.push_back(t.after_ms);
    ours.push_back(t.before_ms + t.after_ms);
    runtime.push_back(t.runtime_ms);
  }
  double load[3] = {0, 0, 0};
  (void)::getloadavg(load, 3);
  std::printf("turn on a git project of %d files, OS boundary %s, %zu turns (load average %.2f):\n", opt.files,
              opt.boundary.c_str(), turns.size(), load[0]);
  std::printf("  ours, claim → Runtime started      median %8.1f ms   max %8.1f ms\n", Median(before), Max(before));
  std::printf("  ours, Runtime's last byte → result median %8.1f ms   max %8.1f ms\n", Median(after), Max(after));
  std::printf("  ours, per turn                      median %8.1f ms   max %8.1f ms   (goal: under 50 ms)\n",
              Median(ours), Max(ours));
  std::printf("  reference: the Runtime's own time   median %8.1f ms   max %8.1f ms\n", Median(runtime),
              Max(runtime));
  std::error_code ec;
  if (std::getenv("VT_BENCH_KEEP") == nullptr) fs::remove_all(dir, ec);
  return 0;
}
