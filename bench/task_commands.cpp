// The task commands over a large queue, against the fake-gateway program on
// loopback:
//  1. `task list` over 10,000 and 100,000 tasks. In the process: decoding
//     the list answer, the stable sort by issue time and the table (and the
//     list document), beside `jq -c '.commands | sort_by(.issued_at)'` on the
//     same bytes read from a file. As whole programs: `vantrel task list`,
//     `task list --json`, `task result <prefix>` and `task status <prefix>`
//     beside curl fetching the same address piped into jq sorting (or
//     selecting the one task). Both figures of a command stand on one line:
//     the in-process one says where our own time goes, the whole-process
//     one what a user waits for.
//  2. `task watch`: the bytes it fetches per minute (answers with their
//     headers, counted by a relay between it and the gateway) on an idle
//     task and on a busy one (a progress post every 800 ms), beside the plain
//     round of the same watch: the whole task list and the last 200 progress
//     items every 2 s.
//
//   vt_bench_task_commands [--seconds N] [--sizes N,N…]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/json_fast.h"
#include "child_proc.h"
#include "platform/paths.h"
#include "platform/std_streams.h"
#include "platform/tcp.h"
#include "run_program.h"
#include "workcmds/task_cmd.h"
#include "workforce/helpers.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kWs = "ws-bench";
constexpr const char* kToken = "tok-bench";
constexpr const char* kAdmin = "admin-bench";
constexpr const char* kDevice = "cli-bench";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// --- the queue ---------------------------------------------------------------

// A queue of n tasks as the gateway keeps them: mixed states, Chinese texts
// of varied length, issue times spread over a month in two zones (some
// equal, one in a hundred missing), results on the settled ones.
Json Queue(int n) {
  std::mt19937 rng(20261217);
  const char* statuses[] = {"done", "done", "done", "failed", "pending", "claimed", "blocked", "unsupported"};
  const char* words[] = {"把登录页", "的表单校验", "补齐", "，并给接口", "写测试", "整理 README", "修复构建",
                         "review the parser", "迁移数据库", "看一眼日志"};
  Json tasks = Json::object();
  for (int i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-%04x-4%03x-a%03x-%012x", unsigned(rng()), unsigned(rng() & 0xffff),
                  unsigned(rng() & 0xfff), unsigned(rng() & 0xfff), unsigned(rng()));
    std::string text;
    for (int w = 0, k = 2 + int(rng() % 8); w < k; ++w) text += words[rng() % 10];
    const std::string status = statuses[rng() % 8];
    Json t{{"id", id}, {"workspace_id", kWs}, {"text", text}, {"status", status}, {"issued_by", "phone"}};
    if (rng() % 100 != 0) {
      int day = 1 + int(rng() % 28), hour = int(rng() % 24), min = int(rng() % 4) * 15;
      char at[40];
      if (rng() % 2) {
        std::snprintf(at, sizeof at, "2026-11-%02dT%02d:%02d:00Z", day, hour, min);
      } else {
        std::snprintf(at, sizeof at, "2026-11-%02dT%02d:%02d:00.123456+08:00", day, hour, min);
      }
      t["issued_at"] = at;
    }
    if (status != "pending") t["claimed_by"] = "cli-host-" + std::to_string(rng() % 5) + ".local";
    if (status == "done" || status == "failed") {
      t["completed_at"] = "2026-11-29T10:00:00Z";
      t["summary"] = "改了 " + std::to_string(rng() % 9) + " 个文件，测试都过了。";
      t["files_touched"] = true;
    }
    if (status == "failed") t["error"] = "runtime exited 1";
    tasks[std::string(id)] = std::move(t);
  }
  return tasks;
}

// --- processes ---------------------------------------------------------------

using bench::Proc;
using bench::Spawn;
using bench::Stop;

class Gateway {
 public:
  // Serves the state file (one workspace holding `tasks`).
  Gateway(const fs::path& state) {
    p_ = Spawn({FAKE_GATEWAY_BIN, "--admin-token", kAdmin, "--state", state.string()}, {"PATH=/usr/bin:/bin"}, true);
    std::string l = bench::ReadLine(p_);
    if (l.empty()) std::abort();
    port_ = std::stoi(l.substr(l.rfind(':') + 1));
  }
  ~Gateway() { Stop(p_); }
  int port() const { return port_; }
  std::string Api(int port) const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string WsPath(const std::string& rest) const { return std::string("/api/workspaces/") + kWs + rest; }

  // A GET of the workspace as the agent makes it, through `port`; the body.
  std::string Get(int port, const std::string& rest) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60);
    auto r = c.Get(WsPath(rest), Headers());
    return r && r->status == 200 ? r->body : std::string();
  }
  bool Post(const std::string& rest, const Json& body) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post(WsPath(rest), Headers(), body.dump(), "application/json");
    return r && r->status / 100 == 2;
  }

 private:
  static httplib::Headers Headers() {
    return {{"X-Device-Id", kDevice}, {"Authorization", std::string("Bearer ") + kToken}};
  }
  Proc p_;
  int port_ = 0;
};

fs::path WriteState(const fs::path& dir, Json tasks) {
  Json ws{{"id", kWs}, {"token", kToken}, {"name", "bench"}, {"tasks", std::move(tasks)}};
  Json state{{"workspaces", Json{{kWs, std::move(ws)}}}};
  fs::path p = dir / "state.json";
  std::ofstream(p) << state.dump();
  return p;
}

std::vector<std::string> AgentEnv(const fs::path& dir, const std::string& api) {
  return {"PATH=/usr/bin:/bin",
          "HOME=" + dir.string(),
          "MARROWBAY_CONFIG_DIR=" + (dir / "state").string(),
          "MARROWBAY_API=" + api,
          std::string("MARROWBAY_WS=") + kWs,
          std::string("MARROWBAY_TOKEN=") + kToken,
          "MARROWBAY_PATH=" + dir.string(),
          std::string("MARROWBAY_DEVICE=") + kDevice};
}

// --- 1. the task list ---------------------------------------------------------

// The best of `runs` in-process runs of the list from its bytes: decode, sort
// and the table (or the document) written to memory.
double ListInProcessMs(const std::string& body, bool json, int runs) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    base::JsonDoc doc = base::ReadJson(body);
    workforce::WfCommandList list;
    if (!doc.ok() || workforce::DecodeCommandList(doc.root(), &list)) std::abort();
    workcmds::SortNewestFirst(list.commands);
    std::ostringstream out;
    if (json) {
      workcmds::WriteTaskListDocument(out, list.commands);
    } else if (workcmds::WriteTaskTable(out, list.commands)) {
      std::abort();
    }
    if (out.str().empty()) std::abort();
    best = std::min(best, Ms(Clock::now() - t0));
  }
  return best;
}

// One figure beside its reference: milliseconds each (negative: could not
// be run) and how many times faster ours is.
struct Figure {
  double ours = -1, ref = -1;
};

void PrintFigure(Figure f) {
  if (f.ours < 0 || f.ref < 0) {
    std::printf("   %9s %9s %6s", "—", "—", "");
    return;
  }
  std::printf("   %6.1f ms %6.1f ms %5.1f×", f.ours, f.ref, f.ref / f.ours);
}

// A command's in-process figure (its work on the answer's bytes, beside jq
// on a file) and its whole-process one (the program over HTTP, beside curl
// piped into jq) on one line: the first says where our own time goes, the
// second what a user waits for.
void Row(const char* what, Figure in_process, Figure whole) {
  std::printf("  %-30s", what);
  PrintFigure(in_process);
  PrintFigure(whole);
  std::printf("\n");
}

void ListFigures(const fs::path& dir, int n) {
  fs::path wdir = dir / ("list-" + std::to_string(n));
  fs::create_directories(wdir / "state");
  Gateway gw(WriteState(wdir, Queue(n)));
  const std::string api = gw.Api(gw.port());
  const std::string body = gw.Get(gw.port(), "/commands?all=1");
  if (body.empty()) std::abort();
  fs::path file = wdir / "list.json";
  std::ofstream(file) << body;
  const std::string some_id = nlohmann::json::parse(body)["commands"][n / 2]["id"];
  const std::string prefix = some_id.substr(0, 8);
  std::printf("\n%d tasks, list answer %.1f MB\n", n, double(body.size()) / (1 << 20));

  const int runs = n > 20000 ? 3 : 5;
  const std::string sort = "jq -c '.commands | sort_by(.issued_at)'";
  const double jq_ms = bench::MeanRunMs({"sh", "-c", sort + " " + file.string() + " >/dev/null"}, {}, runs);

  const std::string curl = std::string("curl -s -H 'X-Device-Id: ") + kDevice + "' -H 'Authorization: Bearer " +
                           kToken + "' '" + api + gw.WsPath("");
  auto env = AgentEnv(wdir, api);
  // Both sides wait for the gateway to write the list: that share (curl
  // alone) is shown for scale.
  const double fetch = bench::MeanRunMs({"sh", "-c", curl + "/commands?all=1' >/dev/null"}, {}, runs);
  auto whole = [&](std::vector<std::string> args, const std::string& ref) {
    args.insert(args.begin(), VANTREL_BIN);
    return Figure{bench::MeanRunMs(args, env, runs), bench::MeanRunMs({"sh", "-c", ref}, {}, runs)};
  };
  const std::string list_ref = curl + "/commands?all=1' | " + sort + " >/dev/null";
  const std::string select = " | jq -c '.commands[] | select(.id | startswith(\"" + prefix + "\"))' >/dev/null";
  std::printf("  %-30s   %-26s   %s\n", "", "in process   jq on a file", "whole process   curl | jq");
  Row("task list", {ListInProcessMs(body, false, runs), jq_ms}, whole({"task", "list"}, list_ref));
  Row("task list --json", {ListInProcessMs(body, true, runs), jq_ms}, whole({"task", "list", "--json"}, list_ref));
  Row("task result <prefix>", {}, whole({"task", "result", prefix}, curl + "/commands?all=1'" + select));
  Row("task status <prefix>", {}, whole({"task", "status", prefix}, curl + "/commands'" + select));
  std::printf("  (the gateway's answer alone, curl to /dev/null, takes %.1f ms of each whole process)\n", fetch);
}

// --- 2. task watch -------------------------------------------------------------

// A relay on loopback that counts the bytes the gateway sends back.
class CountingRelay {
 public:
  explicit CountingRelay(int upstream) : upstream_(upstream) {
    auto l = platform::TcpListener::ListenLoopback();
    if (!l.ok()) std::abort();
    listener_ = std::move(*l);
    port_ = listener_.port();
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~CountingRelay() {
    stop_ = true;
    listener_.Shutdown();
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  long long Take() { return bytes_.exchange(0); }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = listener_.Accept();
      if (!c.ok()) return;
      conns_.emplace_back([this, s = std::make_shared<platform::TcpStream>(std::move(*c))] { Pump(*s); });
    }
  }
  void Pump(platform::TcpStream& client) {
    auto up = platform::TcpStream::ConnectLoopback(upstream_);
    if (up.ok()) {
      char buf[65536];
      std::vector<platform::TcpStream*> ends = {&client, &*up};
      while (!stop_) {
        auto ready = platform::WaitStreamsReadable(ends, std::chrono::milliseconds(200));
        if (!ready.ok()) break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          if (!(*ready)[static_cast<std::size_t>(i)]) continue;
          auto got = ends[static_cast<std::size_t>(i)]->Read(buf, sizeof buf);
          if (!got.ok() || *got == 0 || !ends[static_cast<std::size_t>(1 - i)]->Write(std::string_view(buf, *got)).ok()) {
            closed = true;
          }
          if (i == 1 && got.ok() && *got > 0) bytes_ += static_cast<long long>(*got);
        }
        if (closed) break;
      }
    }
    client.Close();
  }
  int upstream_;
  platform::TcpListener listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> bytes_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// Progress lines posted to the task every 800 ms while alive.
class Busy {
 public:
  Busy(const Gateway& gw, const std::string& id) {
    poster_ = std::thread([this, &gw, id] {
      for (int seq = 1; !stop_; ++seq) {
        Json lines = Json::array({Json{{"kind", "tool"}, {"action", "编辑 src/login.cpp"}, {"detail", "第 " + std::to_string(seq) + " 处"}},
                                  Json{{"kind", "alive"}, {"action", "心跳"}, {"detail", ""}}});
        gw.Post("/commands/" + id + "/progress", Json{{"seq", seq}, {"lines", lines}});
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
      }
    });
  }
  ~Busy() {
    stop_ = true;
    poster_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread poster_;
};

double PerMinute(long long bytes, Clock::duration d) {
  return double(bytes) * 60.0 / std::chrono::duration<double>(d).count();
}

struct WatchCost {
  long long start = 0;  // the first 3 s: finding the task in the whole list
  double per_minute = 0;  // after them
};

// `vantrel task watch` for 3 s and then `seconds` more, then interrupted.
WatchCost WatchBytes(const Gateway& gw, CountingRelay& relay, const fs::path& dir, const std::string& id, int seconds) {
  relay.Take();
  Proc p = Spawn({VANTREL_BIN, "task", "watch", id}, AgentEnv(dir, gw.Api(relay.port())), false);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  WatchCost cost;
  cost.start = relay.Take();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  cost.per_minute = PerMinute(relay.Take(), Clock::now() - t0);
  Stop(p, platform::ProcessSignal::kInterrupt);
  return cost;
}

// The plain round of the same watch for `seconds`: the task list and the last
// 200 progress items every 2 s; bytes per minute.
double PlainWatchBytes(const Gateway& gw, CountingRelay& relay, const std::string& id, int seconds) {
  relay.Take();
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    gw.Get(relay.port(), "/commands/" + id + "/progress?limit=200");
    gw.Get(relay.port(), "/commands?all=1");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return PerMinute(relay.Take(), Clock::now() - t0);
}

void WatchFigures(const fs::path& dir, int seconds) {
  fs::path wdir = dir / "watch";
  fs::create_directories(wdir / "state");
  constexpr int kQueue = 500;
  Json tasks = Queue(kQueue);
  Json idle{{"id", "idle-task-0001"}, {"text", "等着别人接的任务"}, {"status", "claimed"}, {"claimed_by", "cli-far"},
            {"issued_at", "2026-11-30T08:00:00Z"}};
  Json busy{{"id", "busy-task-0002"}, {"text", "正在跑的任务"}, {"status", "claimed"}, {"claimed_by", "cli-bench"},
            {"issued_at", "2026-11-30T08:01:00Z"}};
  tasks["idle-task-0001"] = idle;
  tasks["busy-task-0002"] = busy;
  Gateway gw(WriteState(wdir, std::move(tasks)));
  CountingRelay relay(gw.port());
  std::printf("\ntask watch over %d s a case (scaled to a minute), queue of %d tasks; bytes the gateway sent,\n"
              "headers included (vantrel: after its first 3 s, which find the task in the whole list)\n",
              seconds, kQueue + 2);
  std::printf("  %-26s %14s %14s   %s\n", "", "vantrel", "first 3 s", "plain round (whole list + last 200 items, every 2 s)");
  WatchCost idle_ours = WatchBytes(gw, relay, wdir, "idle-task-0001", seconds);
  double idle_plain = PlainWatchBytes(gw, relay, "idle-task-0001", seconds);
  std::printf("  %-26s %8.0f B/min %12lld B   %9.0f B/min\n", "idle task", idle_ours.per_minute, idle_ours.start,
              idle_plain);
  WatchCost busy_ours;
  double busy_plain;
  {
    Busy b(gw, "busy-task-0002");
    busy_ours = WatchBytes(gw, relay, wdir, "busy-task-0002", seconds);
  }
  {
    Busy b(gw, "busy-task-0002");
    busy_plain = PlainWatchBytes(gw, relay, "busy-task-0002", seconds);
  }
  std::printf("  %-26s %8.0f B/min %12lld B   %9.0f B/min\n", "busy task (1 post/800 ms)", busy_ours.per_minute,
              busy_ours.start, busy_plain);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  std::vector<int> sizes = {10000, 100000};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (a == "--sizes") {
      sizes.clear();
      std::stringstream s(argv[i + 1]);
      for (std::string piece; std::getline(s, piece, ',');) sizes.push_back(std::stoi(piece));
    }
  }
  platform::IgnoreBrokenPipe();
  fs::path dir = fs::temp_directory_path() / ("vt-bench-tasks-" + std::to_string(platform::CurrentPid()));
  fs::create_directories(dir);
  std::printf("task commands against fake-gateway on loopback; jq: %s\n",
              "jq -c '.commands | sort_by(.issued_at)' (best of the in-process runs, mean of the process runs;\n"
              "each line: our time, the reference's, and how many times faster ours is)");
  for (int n : sizes) ListFigures(dir, n);
  if (seconds > 0) WatchFigures(dir, seconds);
  fs::remove_all(dir);
  return 0;
}
