// The tool channel's speed, side by side in one run:
//  - marrowbay_read of a small file through the official MCP SDK client,
//    beside the reference filesystem server's read_text_file of the same
//    file through the same client, one call at a time and 16 in flight;
//  - start-up to the initialize answer, ours and the reference's, beside
//    the start of a program that does nothing;
//  - the server's own cost of a small read: our own client over pipes (one
//    call at a time, and pipelined), and the request handled in-process;
//  - unifiedDiff on 100, 1,000 and 3,000-line files beside `diff -u`, with
//    the peak memory of each.
//
// Usage: vt_bench_tool_server [MCP_NPM_CACHE]   (default: $VT_PEER_MCP)
// The cache is the one the tool-server peer tests fill (build/asan/peer-mcp:
// the SDK, the inspector and the reference filesystem server); without it
// the SDK-client rows are skipped.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "base/json.h"
#include "enforce/gate_files.h"
#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_copy.h"
#include "platform/process_signal.h"
#include "platform/resource_usage.h"
#include "platform/std_streams.h"
#include "toolchannel/server.h"
#include "toolchannel/unified_diff.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Child {
  std::unique_ptr<platform::DirectProcess> process;
  std::unique_ptr<platform::PipeEnd> to, from;
  std::string buf;
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.env = env;
  spec.in = platform::Stdio::Pipe();
  spec.out = platform::Stdio::Pipe();
  auto started = platform::StartDirect(spec);
  if (!started.ok()) std::exit(1);
  Child c;
  c.process = std::move(*started);
  c.to = c.process->TakeStdin();
  c.from = c.process->TakeStdout();
  return c;
}

void Send(Child& c, const std::string& s) { (void)c.to->Write(s); }

std::string Line(Child& c) {
  for (;;) {
    auto nl = c.buf.find('\n');
    if (nl != std::string::npos) {
      std::string l = c.buf.substr(0, nl);
      c.buf.erase(0, nl + 1);
      return l;
    }
    char b[65536];
    auto n = c.from->Read(b, sizeof b);
    if (!n.ok() || *n == 0) return "";
    c.buf.append(b, *n);
  }
}

// Ends the child; gives its minor page faults (which load on the machine
// does not change the way it changes wall time).
long Stop(Child& c) {
  c.to->Close();
  c.from->Close();
  (void)platform::SignalProcess(c.process->pid(), platform::ProcessSignal::kTerminate);
  (void)c.process->Wait();
  return c.process->Usage().value_or(platform::ChildrenUsage{}).minor_faults;
}

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds from the start of the process to its initialize answer (and
// the median of its page faults into `faults`).
double StartupMs(const std::vector<std::string>& argv, const std::vector<std::string>& env, int runs,
                 double* faults = nullptr) {
  std::vector<double> ms, pf;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    Child c = Spawn(argv, env);
    Send(c, kInit);
    std::string l = Line(c);
    ms.push_back(Ms(Clock::now() - t0));
    pf.push_back(static_cast<double>(Stop(c)));
    if (l.empty()) return -1;
  }
  if (faults) *faults = Median(pf);
  return Median(ms);
}

// Milliseconds to start and reap a program that does nothing: the floor
// any start-up figure on this machine stands on.
double BareStartMs(const char* program, int runs, double* faults) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.in = spec.out = spec.err = platform::Stdio::Inherit();
  std::vector<double> ms, pf;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto child = platform::StartDirect(spec);
    if (!child.ok()) std::exit(1);
    (void)(*child)->Wait();
    ms.push_back(Ms(Clock::now() - t0));
    pf.push_back(static_cast<double>((*child)->Usage().value_or(platform::ChildrenUsage{}).minor_faults));
  }
  *faults = Median(pf);
  return Median(ms);
}

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[4096];
  std::size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  ::pclose(p);
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Peak resident memory (KiB) of a forked child that runs `fn`, beside the
// same child that does nothing.
template <class F>
long PeakKiB(F fn) {
  auto copy = platform::RunInCopy([&](std::string&) {
    fn();
    return true;
  });
  return copy.ok() ? copy->usage.peak_resident_kib : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cache = argc > 1 ? argv[1] : (std::getenv("VT_PEER_MCP") ? std::getenv("VT_PEER_MCP") : "");
  auto tmpl = platform::MakeTempDir(platform::TempDir(), "vt-bench-tool-");
  if (!tmpl.ok()) return 1;
  const std::string root = fs::canonical(*tmpl).string();
  const std::string ws = root + "/ws", cfg = root + "/cfg", gate = cfg + "-gate/t-bench/gate.json";
  fs::create_directories(ws);
  fs::create_directories(cfg + "-gate/t-bench");
  std::string small;
  for (int i = 0; i < 20; ++i) small += "line " + std::to_string(i) + " of a small file in the workspace\n";
  (void)platform::WriteFileAtomic(ws + "/small.txt", small, 0644);
  enforce::GateContext ctx;
  ctx.task_id = "bench";
  ctx.granted = {{"read", true}};
  (void)enforce::WriteGateContext(gate, ctx);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root, "MARROWBAY_CONFIG_DIR=" + cfg};
  const std::vector<std::string> ours = {VANTREL_BIN, "tool-server", "--workspace", ws, "--task", "bench",
                                         "--perms", "read", "--gate", gate};
  const std::string read_req =
      R"(,"method":"tools/call","params":{"name":"marrowbay_read","arguments":{"path":"small.txt"}}})";

  std::printf("tool server benchmark (file of %zu bytes)\n\n", small.size());

  // --- through the official SDK client ------------------------------------
  const std::string sdk = cache + "/node_modules/@modelcontextprotocol/sdk";
  const std::string ref = cache + "/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  const bool have_sdk = !cache.empty() && fs::exists(sdk) && fs::exists(ref);
  if (have_sdk) {
    auto run = [&](const std::vector<std::string>& cmd, const std::string& tool, base::Json args) {
      base::Json spec = base::Json::object();
      spec["command"] = cmd[0];
      spec["args"] = std::vector<std::string>(cmd.begin() + 1, cmd.end());
      spec["env"] = base::Json{{"PATH", "/usr/bin:/bin"}, {"HOME", root}, {"MARROWBAY_CONFIG_DIR", cfg}};
      spec["tool"] = tool;
      spec["arguments"] = std::move(args);
      spec["calls"] = 5000;
      spec["inflight"] = {1, 16};
      (void)platform::WriteFileAtomic(root + "/spec.json", base::WriteJson(spec));
      auto out = Capture("node " + ShellQuote(std::string(BENCH_SUPPORT_DIR) + "/mcp_bench.mjs") + " " +
                         ShellQuote(sdk) + " " + ShellQuote(root + "/spec.json"));
      auto j = base::ParseJson(out);
      return j.ok() ? *j : base::Json();
    };
    base::Json mine = run(ours, "marrowbay_read", {{"path", "small.txt"}});
    base::Json theirs = run({"node", ref, ws}, "read_text_file", {{"path", ws + "/small.txt"}});
    auto rate = [](const base::Json& j, const char* k) { return j.contains(k) ? j[k].get<double>() : -1.0; };
    std::printf("SDK client, calls per second          ours   reference (read_text_file)  ratio\n");
    for (const char* k : {"inflight_1", "inflight_16"}) {
      double a = rate(mine, k), b = rate(theirs, k);
      std::printf("  %-34s %7.0f   %7.0f                     %.2fx\n", k, a, b, b > 0 ? a / b : 0);
    }
    double ours_pf = 0;
    double ours_ms = StartupMs(ours, env, 20, &ours_pf);
    std::printf("start-up to the initialize answer (median of 20)\n");
    std::printf("  ours %.2f ms (%.0f page faults)   reference %.2f ms\n", ours_ms, ours_pf,
                StartupMs({"node", ref, ws}, env, 20));
  } else {
    double ours_pf = 0;
    double ours_ms = StartupMs(ours, env, 20, &ours_pf);
    std::printf("(no MCP npm cache given: SDK-client rows skipped)\n");
    std::printf("start-up to the initialize answer (median of 20): ours %.2f ms (%.0f page faults)\n", ours_ms,
                ours_pf);
  }
  double true_pf = 0;
  double true_ms = BareStartMs("/bin/true", 20, &true_pf);
  std::printf("  floor: start and exit of /bin/true (median of 20) %.2f ms (%.0f page faults); load average %.1f\n\n",
              true_ms, true_pf, platform::LoadAverage().value_or(-1));

  // --- our own small client over pipes -------------------------------------
  {
    Child c = Spawn(ours, env);
    Send(c, kInit);
    Line(c);
    const int n = 20000;
    for (int i = 0; i < 500; ++i) {
      Send(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + read_req + "\n");
      Line(c);
    }
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      Send(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + read_req + "\n");
      if (Line(c).find("\"isError\":false") == std::string::npos) {
        std::printf("read failed\n");
        break;
      }
    }
    double one = Ms(Clock::now() - t0) * 1000 / n;
    // Pipelined: the client never waits, so the figure is the server's pace.
    std::string batch;
    for (int i = 0; i < n; ++i) batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + read_req + "\n";
    t0 = Clock::now();
    std::thread writer([&] { Send(c, batch); });
    for (int i = 0; i < n; ++i) Line(c);
    double piped = Ms(Clock::now() - t0) * 1000 / n;
    writer.join();
    Stop(c);
    std::printf("own client over pipes, small read\n");
    std::printf("  one at a time %.1f us/call (%.0f calls/s)   pipelined %.1f us/call (%.0f calls/s)\n", one,
                1e6 / one, piped, 1e6 / piped);
  }
  {
    (void)platform::SetEnvBeforeThreads("MARROWBAY_CONFIG_DIR", cfg);
    (void)platform::SetEnvBeforeThreads("HOME", root);
    toolchannel::ToolServerParams p;
    p.root = ws;
    p.task_id = "bench";
    p.perms = "read";
    p.gate = gate;
    auto s = toolchannel::ToolServer::Start(p, {});
    if (s.ok()) {
      const std::string req = R"({"jsonrpc":"2.0","id":1)" + read_req;
      const int n = 50000;
      for (int i = 0; i < 1000; ++i) (*s)->HandleLine(req);
      auto t0 = Clock::now();
      std::size_t bytes = 0;
      for (int i = 0; i < n; ++i) bytes += (*s)->HandleLine(req).size();
      std::printf("  in-process request handling (parse, gate, read, reply): %.2f us/call (%zu bytes/reply)\n\n",
                  Ms(Clock::now() - t0) * 1000 / n, bytes / n);
    }
  }

  // --- unifiedDiff beside diff -u -------------------------------------------
  std::printf("unifiedDiff vs diff -u (every 10th line changed)   ours ms   peak KiB   diff -u ms   peak KiB\n");
  for (int lines : {100, 1000, 3000}) {
    std::string a, b;
    for (int i = 0; i < lines; ++i) {
      a += "line number " + std::to_string(i) + " with some text on it\n";
      b += (i % 10 == 3 ? "changed " : "line number ") + std::to_string(i) + " with some text on it\n";
    }
    (void)platform::WriteFileAtomic(root + "/a", a, 0644);
    (void)platform::WriteFileAtomic(root + "/b", b, 0644);
    const int runs = lines >= 3000 ? 5 : 50;
    auto t0 = Clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < runs; ++i) sink += toolchannel::UnifiedDiff(a, b, 8192).hunk.size();
    double ours_ms = Ms(Clock::now() - t0) / runs;
    long base_kib = PeakKiB([] {});
    long ours_kib = PeakKiB([&] { sink += toolchannel::UnifiedDiff(a, b, 8192).hunk.size(); }) - base_kib;
    std::vector<double> diff_ms;
    long diff_kib = 0;
    for (int i = 0; i < runs; ++i) {
      auto d0 = Clock::now();
      platform::ProcessSpec spec;
      spec.program = "diff";
      spec.args = {"-u", root + "/a", root + "/b"};
      spec.in = spec.err = platform::Stdio::Inherit();
      auto child = platform::StartDirect(spec);
      if (!child.ok()) break;
      (void)(*child)->Wait();
      diff_ms.push_back(Ms(Clock::now() - d0));
      diff_kib = std::max(diff_kib, (*child)->Usage().value_or(platform::ChildrenUsage{}).peak_resident_kib);
    }
    std::printf("  %5d lines %40.3f   %8ld   %10.3f   %8ld\n", lines, ours_ms, ours_kib, Median(diff_ms), diff_kib);
    if (sink == 1) std::printf(" ");
  }
  std::printf("(ours: in-process, peak KiB above a forked copy of this program; diff -u: a program start included)\n");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
