// Live activity, side by side with references in one run:
//  - events per second through the collector (stream reader and sink) from
//    a 100,000-line tool stream (a recorded one repeated with fresh call ids,
//    or a generated one), beside `jq -c .` on the same file;
//  - posts per second the sink sends to a loopback gateway, one event a
//    batch up to the 5000-event cap, beside a bare libcurl POST loop of the
//    same bodies on one reused handle;
//  - the CPU time of one watcher tick on a 100,000-file tree, beside
//    `find . -type f -printf '%s %T@\n'`.
// Usage: vt_bench_activity [lines (100000)] [files (100000)] [recorded stream [kind (claude)]]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "changes/collector.h"
#include "front/config.h"
#include "gateway/client.h"
#include "platform/process.h"
#include "platform/resource_usage.h"
#include "platform/tcp.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU milliseconds of this process, and of the children it waited for.
double OwnCpuMs() { return platform::ProcessCpuSeconds() * 1e3; }
double ChildrenCpuMs() { return platform::WaitedChildrenUsage().value_or(platform::ChildrenUsage{}).cpu_seconds * 1e3; }

// Answers every request with 200 and {"ok":true}, reading bodies by
// Content-Length; counts requests.
class OkServer {
 public:
  OkServer() {
    auto l = platform::TcpListener::ListenLoopback();
    if (!l.ok()) {
      std::fprintf(stderr, "bench server: %s\n", l.error().message().c_str());
      std::exit(1);
    }
    listener_ = std::move(*l);
    port_ = listener_.port();
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_.Accept();
        if (!c.ok()) return;
        conns_.emplace_back([this, s = std::make_shared<platform::TcpStream>(std::move(*c))] { Serve(*s); });
      }
    });
  }
  ~OkServer() {
    listener_.Shutdown();
    accept_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  long requests() const { return n_.load(); }

 private:
  void Serve(platform::TcpStream& c) {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    std::string buf;
    char chunk[65536];
    for (;;) {
      std::size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t need = 0;
        std::string head = buf.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t cl = head.find("content-length:");
        if (cl != std::string::npos) need = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        if (buf.size() >= end + 4 + need) {
          buf.erase(0, end + 4 + need);
          ++n_;
          if (!c.Write(answer).ok()) break;
          continue;
        }
      }
      auto n = c.Read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) break;
      buf.append(chunk, *n);
    }
    c.Close();
  }
  platform::TcpListener listener_;
  int port_ = 0;
  std::atomic<long> n_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

std::string StreamLines(int lines) {
  std::ostringstream s;
  for (int i = 0; i < lines; i += 6) {
    std::string id = std::to_string(i);
    s << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b)" << id
      << R"(","name":"Bash","input":{"command":"go test ./pkg/)" << id << R"(/..."}}]}})" << "\n";
    s << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b)" << id
      << R"(","is_error":false,"content":"ok  pkg/)" << id << R"(  0.01s\nPASS"}]}})" << "\n";
    s << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"r)" << id
      << R"(","name":"Read","input":{"file_path":"src/f)" << id << R"(.go"}}]}})" << "\n";
    s << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w)" << id
      << R"(","name":"Edit","input":{"file_path":"src/f)" << id << R"(.go"}}]}})" << "\n";
    s << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"w)" << id
      << R"(","content":"The file was updated."}]}})" << "\n";
    s << R"({"type":"assistant","message":{"content":[{"type":"text","text":"step )" << id << R"( done"}]}})" << "\n";
  }
  return s.str();
}

// A recorded tool stream repeated up to `lines` lines, the call ids of each
// copy made its own (a reader counts a repeated id once).
std::string RecordedLines(const std::string& path, int lines) {
  std::ifstream in(path);
  std::vector<std::string> recorded;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) recorded.push_back(l);
  }
  if (recorded.empty()) return "";
  std::string out;
  for (int i = 0; i < lines; ++i) {
    std::string line = recorded[static_cast<size_t>(i) % recorded.size()];
    std::string copy = "c";
    copy += std::to_string(static_cast<size_t>(i) / recorded.size());
    copy += '_';
    for (const char* prefix : {"\"toolu_", "\"call_", "\"item_", "\"prt_"}) {
      const std::string from(prefix);
      for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + from.size() + copy.size())) {
        line.insert(at + from.size(), copy);
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Runs a program with its output going to the null device.
bool Run(const std::string& dir, const std::string& prog, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = prog;
  spec.args = std::move(args);
  spec.dir = dir;
  auto p = platform::StartProcess(spec);
  if (!p.ok()) return false;
  auto st = (*p)->Wait();
  return st.ok() && st->ok();
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  char tmpl[] = "/tmp/vt-bench-activity-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  std::string work = root + "/w";
  fs::create_directories(work);

  // 1. Stream lines through the collector: a recorded stream when given,
  // else a generated one.
  const std::string recorded = argc > 3 ? argv[3] : "";
  const std::string kind = argc > 4 ? argv[4] : "claude";
  std::string stream = recorded.empty() ? StreamLines(lines) : RecordedLines(recorded, lines);
  if (stream.empty()) {
    std::fprintf(stderr, "no stream lines in %s\n", recorded.c_str());
    return 1;
  }
  std::ofstream(root + "/stream.jsonl") << stream;
  changes::CollectorOptions co;
  co.sink.cap = 1 << 30;
  std::atomic<long> posted{0};
  changes::PostFn count = [&](int64_t, const std::vector<changes::ActivityEvent>& b) {
    posted += static_cast<long>(b.size());
    return base::Error();
  };
  std::ostringstream quiet;
  co.sink.out = &quiet;
  auto t0 = Clock::now();
  double cpu0 = OwnCpuMs();
  {
    changes::ActivityCollector col(count, "t-bench", 0, work, changes::StampTable{}, kind,
                                   changes::TaskBaseline(), co);
    std::istringstream in(stream);
    std::string line;
    while (std::getline(in, line)) col.ObserveLine(line);
    col.Close();
  }
  double ours = Ms(Clock::now() - t0), oursCpu = OwnCpuMs() - cpu0;
  auto tj = Clock::now();
  bool jq = Run(root, "jq", {"-c", ".", root + "/stream.jsonl"});
  double jqMs = Ms(Clock::now() - tj);
  std::printf("collector (%s, %s): %d lines -> %ld events in %.0f ms (%.0f events/s, CPU %.0f ms)\n",
              recorded.empty() ? "generated stream" : recorded.c_str(), kind.c_str(), lines, posted.load(), ours,
              posted.load() / (ours / 1e3), oursCpu);
  std::printf("  jq -c . on the same file: %s%.0f ms (%.0f lines/s)  -> collector %.2fx jq's time\n\n",
              jq ? "" : "(jq failed) ", jqMs, lines / (jqMs / 1e3), ours / jqMs);

  // 2. Posts to a loopback gateway up to the cap, one event per batch.
  {
    OkServer server;
    front::Config cfg;
    cfg.api = "http://127.0.0.1:" + std::to_string(server.port());
    cfg.ws = "ws-bench";
    cfg.token = "tok";
    cfg.device = "dev";
    gateway::Client client(cfg);
    changes::SinkOptions so;
    so.every = std::chrono::nanoseconds(0);
    so.out = &quiet;
    so.flush_wait = std::chrono::milliseconds(600000);
    // The sender posts batches one after another; to post one event a batch
    // each emit waits until the sender has taken the previous one.
    auto ts = Clock::now();
    {
      changes::ActivitySink sink("t-bench", 0, "/w", changes::GatewayActivityPoster(client, {}, "t-bench", 0), so);
      for (int i = 0; i < changes::kActivityCap; ++i) {
        changes::ActivityEvent e;
        e.kind = "COMMAND";
        e.evidence = "process_exec";
        e.detail = "go test ./pkg/" + std::to_string(i);
        sink.Emit({e});
        while (server.requests() < i + 1 && Ms(Clock::now() - ts) < 600000) std::this_thread::yield();
      }
      sink.Flush();
    }
    double sinkMs = Ms(Clock::now() - ts);
    long sinkReqs = server.requests();
    std::string body =
        R"({"attempt":0,"events":[{"task_id":"t-bench","seq":1,"ts":"2026-01-01T00:00:00Z","kind":"COMMAND","detail":"go test ./pkg/1","evidence":"process_exec"}],"seq":1})";
    CURL* h = curl_easy_init();
    std::string url = cfg.api + "/api/workspaces/ws-bench/commands/t-bench/activity";
    curl_slist* hdr = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    auto tc = Clock::now();
    for (int i = 0; i < changes::kActivityCap; ++i) curl_easy_perform(h);
    double curlMs = Ms(Clock::now() - tc);
    curl_slist_free_all(hdr);
    curl_easy_cleanup(h);
    std::printf("sink: %ld posts (one event each, up to the cap) in %.0f ms = %.0f posts/s\n", sinkReqs, sinkMs,
                sinkReqs / (sinkMs / 1e3));
    std::printf("  bare libcurl POST loop, same count: %.0f ms = %.0f posts/s  -> sink %.2fx its time\n\n", curlMs,
                changes::kActivityCap / (curlMs / 1e3), sinkMs / curlMs);
  }

  // 3. One watcher tick on a large tree.
  for (int i = 0; i < files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "d%03d/f%05d.txt", i / 1000, i);
    fs::path p = fs::path(work) / rel;
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    std::ofstream(p) << i << "\n";
  }
  auto start = changes::ArtifactScanDir(work);
  changes::FsActivityWatcher watch(work, start.ok() ? std::optional(*start) : std::nullopt);
  for (int i = 0; i < 10; ++i) std::ofstream(fs::path(work) / "d000" / ("new" + std::to_string(i))) << "n";
  double c0 = OwnCpuMs();
  auto tw = Clock::now();
  auto evs = watch.Poll();
  double tickMs = Ms(Clock::now() - tw), tickCpu = OwnCpuMs() - c0;
  double f0 = ChildrenCpuMs();
  auto tf = Clock::now();
  Run(work, "find", {".", "-type", "f", "-printf", "%s %T@\\n"});
  double findMs = Ms(Clock::now() - tf), findCpu = ChildrenCpuMs() - f0;
  std::printf("watcher tick on %d files: %zu events, %.0f ms wall, CPU %.0f ms\n", files, evs.size(), tickMs, tickCpu);
  std::printf("  find . -type f -printf '%%s %%T@\\n': %.0f ms wall, CPU %.0f ms  -> tick %.2fx find's CPU\n", findMs,
              findCpu, tickCpu / findCpu);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
