// The agent's own cost per task under load: a resident `vantrel run` works
// through --tasks tasks (200) on a git project (--files N), against the
// fake-gateway program, with the stand-in Runtimes (tests/fakes/runtimes)
// taking --runtime-seconds each (5). It runs once per --parallel setting
// (1 and 4; at 4 the tasks are spread over four employees, each held to one
// Runtime kind, so that four run side by side).
//
// Per setting it prints the CPU the agent used per task (its own and that of
// every process it started and waited for: probes, git, shims, the tool
// server, the Runtime runs), beside the reference: the same stand-in Runtime
// started alone on the same prompt, whose CPU is taken off; the agent's
// peak resident size; the Runtime's calls by kind (turns and probes); and
// the requests per task by kind, as the gateway received them.
//
// --fail-rate R makes the gateway fail that share of the agent's requests
// at random (--fault-answers: 503, and drop, close as the fake's answers),
// and the run is checked: every task concluded done once, none lost (left
// pending or claimed), doubled (a second accepted result, or run twice) or
// misreported (failed).
//
//   vt_bench_executor_load [--tasks N] [--parallel 1,4] [--runtime-seconds S]
//                          [--files N] [--fail-rate R] [--fault-answers 503,drop]
//                          [--seed N]
//   (VT_BENCH_KEEP=1 keeps the folder with the agent's output.)
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "child_proc.h"
#include "cpu_time.h"
#include "fake_gateway_proc.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kWs = "ws-bench-load";
constexpr const char* kToken = "tok-bench-load";
constexpr const char* kAdmin = "admin-bench-load";
constexpr const char* kDevice = "cli-bench";
const std::vector<std::string> kKinds = {"claude", "codex", "gemini", "qwen"};

struct Options {
  int tasks = 200;
  std::vector<int> parallel = {1, 4};
  double runtime_seconds = 5;
  int files = 200;
  double fail_rate = 0;
  std::vector<std::string> fault_answers = {"503"};
  int seed = 7;
};

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string w; std::getline(in, w, ',');) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--tasks") o.tasks = std::max(1, std::atoi(v.c_str()));
    if (k == "--runtime-seconds") o.runtime_seconds = std::max(0.0, std::atof(v.c_str()));
    if (k == "--files") o.files = std::max(1, std::atoi(v.c_str()));
    if (k == "--fail-rate") o.fail_rate = std::clamp(std::atof(v.c_str()), 0.0, 0.9);
    if (k == "--seed") o.seed = std::atoi(v.c_str());
    if (k == "--fault-answers") o.fault_answers = SplitComma(v);
    if (k == "--parallel") {
      o.parallel.clear();
      for (const auto& w : SplitComma(v)) o.parallel.push_back(std::max(1, std::atoi(w.c_str())));
    }
  }
  return o;
}

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

class Gateway : public bench::FakeGatewayProc {
 public:
  Gateway() : FakeGatewayProc(kAdmin, kWs, kToken) {}
  Json State() { return Admin("GET", "/__fake/state")["workspaces"][kWs]; }
};

// /api/workspaces/ws/commands/<id>/result -> "POST commands/{id}/result".
std::string RequestKind(const Json& r, const std::set<std::string>& ids) {
  std::string path = r.value("path", "");
  const std::string prefix = std::string("/api/workspaces/") + kWs;
  if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
  std::vector<std::string> parts;
  std::stringstream in(path);
  std::string out;
  for (std::string seg; std::getline(in, seg, '/');) {
    if (seg.empty()) continue;
    if (ids.count(seg)) seg = "{id}";
    if (seg.size() == 64 && seg.find_first_not_of("0123456789abcdef") == std::string::npos) seg = "{hash}";
    out += "/" + seg;
  }
  std::string q = r.value("query", "");
  if (q.rfind("status=", 0) == 0) out += "?" + q;
  if (q.rfind("task=", 0) == 0) out += "?task=…";
  return r.value("method", "") + " " + (out.empty() ? "/" : out);
}

// CPU seconds (own, and of the reaped children) and the peak resident size
// of a running process, from /proc.
struct ProcUsage {
  double self = 0, children = 0;
  long peak_kib = 0;
};
ProcUsage ReadProcUsage(platform::Pid pid) {
  ProcUsage u;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  const auto close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // Fields from the state on: utime is field 14, the state field 3.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (f.size() > 14) {
      u.self = (std::stod(f[11]) + std::stod(f[12])) / tick;
      u.children = (std::stod(f[13]) + std::stod(f[14])) / tick;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) u.peak_kib = std::atol(line.c_str() + 6);
  }
  return u;
}

std::vector<std::string> AgentEnv(const std::string& dir, const std::string& api, const std::string& bin,
                                  const std::string& scenario) {
  return {"PATH=" + bin + ":/usr/bin:/bin",
          "HOME=" + dir,
          "MARROWBAY_CONFIG_DIR=" + dir + "/state",
          "MARROWBAY_API=" + api,
          std::string("MARROWBAY_WS=") + kWs,
          std::string("MARROWBAY_TOKEN=") + kToken,
          "MARROWBAY_PATH=" + dir + "/proj",
          std::string("MARROWBAY_DEVICE=") + kDevice,
          "MARROWBAY_RUNTIME=" + bin + "/claude",
          "MARROWBAY_OS_BOUNDARY=off",
          "MARROWBAY_TOOL_CHANNEL_PROBE=off",
          "VT_FAKE_SCENARIO=" + scenario,
          "VT_FAKE_RECORD=" + dir + "/runtime.jsonl"};
}

// The stand-in Runtime started alone on a turn, `n` at once: the CPU
// seconds of one start.
double RuntimeAlone(const std::string& dir, const std::string& bin, const std::string& scenario, int n) {
  fs::create_directories(dir + "/alone");
  const std::string script = dir + "/alone.sh";
  std::ofstream(script) << "cd '" << dir << "/alone' || exit 1\n"
                        << "for i in $(seq " << n << "); do\n"
                        << "  echo '把 README 改一下' | VT_FAKE_SCENARIO='" << scenario << "' '" << bin
                        << "/claude' -p --output-format stream-json --verbose >/dev/null 2>&1 &\n"
                        << "done\nwait\n";
  const double c0 = bench::ChildrenCpuSeconds();
  if (!Sh("/bin/sh '" + script + "'")) return 0;
  return (bench::ChildrenCpuSeconds() - c0) / n;
}

struct Check {
  int done = 0, failed = 0, open = 0, doubled_results = 0, runs_twice = 0;
  std::vector<std::string> odd;
};

// Every task concluded once, as done, after one run.
Check CheckTasks(const Json& ws, const std::vector<std::string>& ids, const std::map<std::string, int>& turns_of) {
  Check c;
  for (const auto& id : ids) {
    const Json& t = ws["tasks"][id];
    const std::string status = t.value("status", "");
    if (status == "done") {
      ++c.done;
    } else if (status == "failed" || status == "runtime_unavailable" || status == "blocked") {
      ++c.failed;
      c.odd.push_back(id + " " + status + ": " + t.value("error", ""));
    } else {
      ++c.open;
      c.odd.push_back(id + " left " + status);
    }
    int accepted = 0;
    for (const auto& r : ws["task_logs"][id].value("results", Json::array())) accepted += r.contains("status");
    if (accepted > 1) {
      ++c.doubled_results;
      c.odd.push_back(id + " concluded " + std::to_string(accepted) + " times");
    }
    auto it = turns_of.find(id);
    if (it != turns_of.end() && it->second > 1) {
      ++c.runs_twice;
      c.odd.push_back(id + " run " + std::to_string(it->second) + " times");
    }
  }
  return c;
}

int RunSetting(const Options& o, int parallel) {
  std::string tmpl = (fs::temp_directory_path() / "vt-bench-load-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl, bin = dir + "/bin", proj = dir + "/proj";
  fs::create_directories(bin);
  for (const auto& k : kKinds) fs::create_symlink(std::string(FAKE_RUNTIMES_DIR) + "/" + k, bin + "/" + k);
  if (!bench::MakeGitProject(proj, o.files, 50)) return 1;
  const std::string scenario = dir + "/scenario.json";
  std::ofstream(scenario) << Json{{"base", "ok"}, {"before", Json::array({Json{{"sleep", o.runtime_seconds}}})}}.dump();

  Gateway gw;
  gw.Admin("POST", gw.Ws("/grants"), Json{{"device", kDevice}, {"tiers", {"read", "write", "exec"}}});
  if (parallel > 1) {
    for (const auto& k : kKinds) {
      gw.Admin("POST", gw.Ws("/records/employees"),
               Json{{"id", "emp-" + k}, {"name", "bench " + k}, {"template", ""}, {"device_id", ""},
                    {"preferred_runtime", k}, {"eligible_runtimes", {k}}});
    }
  }
  std::vector<std::string> ids;
  for (int i = 0; i < o.tasks; ++i) {
    Json rec = {{"text", "把 README 里第 " + std::to_string(i) + " 行改一下 (bench-task-" + std::to_string(i) + ")"}};
    if (parallel > 1) rec["employee_id"] = "emp-" + kKinds[i % kKinds.size()];
    ids.push_back(gw.Seed(rec));
  }
  if (o.fail_rate > 0) {
    Json answers = Json::array();
    for (const auto& a : o.fault_answers) {
      answers.push_back(a == "drop" || a == "close" ? Json{{"action", a}}
                                                    : Json{{"action", "respond"}, {"status", std::atoi(a.c_str())}});
    }
    gw.Admin("POST", "/__fake/faults",
             Json{{"rate", o.fail_rate}, {"seed", o.seed}, {"path", "/api/workspaces/*"}, {"answers", answers}});
  }

  platform::ProcessSpec ps;
  ps.program = VANTREL_BIN;
  ps.args = {"run", "--interval", "1s", "--max-parallel", std::to_string(parallel)};
  ps.env = AgentEnv(dir, gw.api(), bin, scenario);
  ps.in = platform::Stdio::Null();
  ps.out = platform::Stdio::File(dir + "/vantrel.out");
  ps.err = platform::Stdio::File(dir + "/vantrel.err");
  const auto t0 = Clock::now();
  auto started = platform::StartDirect(ps);
  if (!started.ok()) {
    std::fprintf(stderr, "vantrel did not start: %s\n", started.error().message().c_str());
    return 1;
  }
  std::unique_ptr<platform::DirectProcess> agent = std::move(*started);
  const platform::Pid pid = agent->pid();

  // Until every task is concluded (or nothing changed for a long while).
  const double per_task = o.runtime_seconds + 3;
  const auto limit = std::chrono::seconds(static_cast<long>(120 + 3 * per_task * o.tasks / parallel));
  std::size_t concluded = 0;
  while (Clock::now() - t0 < limit) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Json ws = gw.State();
    concluded = 0;
    for (const auto& id : ids) {
      const std::string s = ws["tasks"][id].value("status", "");
      concluded += s != "pending" && s != "claimed";
    }
    if (concluded == ids.size()) break;
  }
  const double wall = bench::Seconds(Clock::now() - t0);
  // The faults end before the agent is stopped: its stop hands nothing back.
  const int injected = gw.Admin("GET", "/__fake/faults").value("injected", 0);
  gw.Admin("DELETE", "/__fake/faults");
  const ProcUsage before_stop = ReadProcUsage(pid);
  (void)platform::SignalProcess(pid, platform::ProcessSignal::kTerminate);
  (void)agent->Wait();

  // The Runtime's calls: turns (they carry a prompt) and probes, by kind.
  std::map<std::string, int> calls, turns_of;
  int turns = 0;
  std::ifstream rec(dir + "/runtime.jsonl");
  for (std::string line; std::getline(rec, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string program = j.value("program", "?");
    if (j["prompt"].is_string()) {
      ++turns;
      calls[program + " turn"]++;
      std::smatch m;
      const std::string prompt = j["prompt"];
      static const std::regex marker("bench-task-(\\d+)\\)");
      if (std::regex_search(prompt, m, marker)) turns_of[ids[static_cast<std::size_t>(std::stoi(m[1]))]]++;
    } else {
      std::string what;
      for (const auto& a : j.value("argv", Json::array())) what += " " + a.get<std::string>();
      calls[program + " probe:" + what.substr(0, 40)]++;
    }
  }

  const std::set<std::string> idset(ids.begin(), ids.end());
  std::map<std::string, int> kinds;
  int requests = 0;
  for (const auto& r : gw.Admin("GET", "/__fake/requests").value("requests", Json::array())) {
    bool ours = false;
    for (const auto& [name, value] : r["headers"].items()) {
      ours = ours || (strcasecmp(name.c_str(), "X-Device-Id") == 0 && value == kDevice);
    }
    if (!ours) continue;
    kinds[RequestKind(r, idset)]++;
    ++requests;
  }
  const Json ws = gw.State();
  const Check check = CheckTasks(ws, ids, turns_of);

  const double alone = RuntimeAlone(dir, bin, scenario, std::min(o.tasks, 20));
  const double total = before_stop.self + before_stop.children;
  const double n = static_cast<double>(o.tasks);
  double load = platform::LoadAverage().value_or(0);
  std::printf("\n== --max-parallel %d: %d tasks, Runtime %.1f s each, git project of %d files%s (load %.1f) ==\n",
              parallel, o.tasks, o.runtime_seconds, o.files,
              o.fail_rate > 0 ? (", " + std::to_string(static_cast<int>(o.fail_rate * 100)) + " % of requests failing")
                                    .c_str()
                              : "",
              load);
  std::printf("  wall %.0f s (%.2f s a task)\n", wall, wall / n);
  std::printf("  CPU of the agent and all it started   %7.1f ms a task (its own process %.1f, children %.1f)\n",
              1000 * total / n, 1000 * before_stop.self / n, 1000 * before_stop.children / n);
  std::printf("  reference: the stand-in Runtime alone %7.1f ms a run (%d runs: %d turns)\n", 1000 * alone, turns, turns);
  std::printf("  the agent's own cost                   %7.1f ms a task   (goal: at most 250 ms)\n",
              1000 * (total - alone * turns) / n);
  std::printf("  peak resident size of the agent        %7.1f MiB\n", before_stop.peak_kib / 1024.0);
  std::printf("  Runtime calls:\n");
  for (const auto& [k, v] : calls) std::printf("    %6d  %s\n", v, k.c_str());
  std::printf("  requests: %.1f a task (%d in all), by kind, a task:\n", requests / n, requests);
  std::vector<std::pair<int, std::string>> sorted;
  for (const auto& [k, v] : kinds) sorted.emplace_back(v, k);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [v, k] : sorted) std::printf("    %6.2f  %s\n", v / n, k.c_str());
  if (o.fail_rate > 0) std::printf("  faults injected: %d (%.1f a task)\n", injected, injected / n);
  std::printf("  tasks: %d done, %d failed, %d left open, %d concluded twice, %d run twice\n", check.done, check.failed,
              check.open, check.doubled_results, check.runs_twice);
  for (std::size_t i = 0; i < check.odd.size() && i < 20; ++i) std::printf("    %s\n", check.odd[i].c_str());
  std::error_code ec;
  if (std::getenv("VT_BENCH_KEEP") == nullptr) {
    fs::remove_all(dir, ec);
  } else {
    std::printf("  kept: %s\n", dir.c_str());
  }
  return check.done == o.tasks ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  int rc = 0;
  for (int p : o.parallel) rc = std::max(rc, RunSetting(o, p));
  return rc;
}
