#include "harness.h"

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/atomic_file.h"
#include "peer_env.h"
#include "platform/cancel.h"
#include "runtimes/launch.h"

namespace peerstreams {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMakefile =
    "test:\n"
    "\t@echo \"ok   case_one\"\n"
    "\t@echo \"FAIL case_two: want 2 got 3\"\n"
    "\t@exit 1\n";

std::string Tail(const std::string& s, std::size_t n) { return s.size() <= n ? s : "…" + s.substr(s.size() - n); }

}  // namespace

Tree::Tree() {
  std::string tmpl = (fs::temp_directory_path() / "vt-peer-streams-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  root_ = tmpl;
  for (const char* sub : {"/home", "/home/.config", "/home/.cache", "/home/.local/share", "/home/.local/state", "/proj"}) {
    (void)platform::MkdirAll(root_ + sub, 0700);
  }
  (void)platform::WriteFileAtomic(proj() + "/notes.txt", "remember: case_two is flaky\n", 0644);
  (void)platform::WriteFileAtomic(proj() + "/Makefile", kMakefile, 0644);
}

Tree::~Tree() {
  if (root_.empty()) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::map<std::string, std::string> Tree::Env() const {
  return {
      {"HOME", home()},
      {"USERPROFILE", home()},
      {"XDG_CONFIG_HOME", home() + "/.config"},
      {"XDG_CACHE_HOME", home() + "/.cache"},
      {"XDG_DATA_HOME", home() + "/.local/share"},
      {"XDG_STATE_HOME", home() + "/.local/state"},
      {"TMPDIR", root_},
      {"NO_PROXY", "127.0.0.1,localhost"},
      {"no_proxy", "127.0.0.1,localhost"},
      {"HTTP_PROXY", ""},
      {"HTTPS_PROXY", ""},
      {"http_proxy", ""},
      {"https_proxy", ""},
      {"ALL_PROXY", ""},
      {"all_proxy", ""},
      {"NO_COLOR", "1"},
      {"CI", "true"},
  };
}

std::map<std::string, std::string> ClaudeStandInEnv(const Tree& tree, const StandIn& server) {
  return {
      {"ANTHROPIC_BASE_URL", server.base()},
      {"ANTHROPIC_API_KEY", "sk-ant-peer-test-dummy"},
      {"ANTHROPIC_AUTH_TOKEN", ""},
      {"CLAUDE_CONFIG_DIR", tree.home() + "/.claude"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      // Its permission-bypass switch refuses root outside a sandbox.
      {"IS_SANDBOX", "1"},
  };
}

StandIn::StandIn(const std::string& script, const std::vector<std::string>& args, const std::string& logDir,
                 const std::map<std::string, std::string>& extraEnv) {
  static std::atomic<int> serial{0};
  const bool absolute = !script.empty() && script[0] == '/';
  const std::string name = absolute ? script.substr(script.rfind('/') + 1) : script;
  const std::string tag = name + "-" + std::to_string(++serial);
  const std::string portFile = logDir + "/port-" + tag;
  log_ = logDir + "/requests-" + tag + ".jsonl";
  platform::ProcessSpec ps;
  ps.program = "python3";
  ps.args = {absolute ? script : TestdataDir() + "/" + script, portFile};
  ps.args.insert(ps.args.end(), args.begin(), args.end());
  std::vector<std::string> env = platform::Environ();
  env.push_back("VT_STANDIN_LOG=" + log_);
  for (const auto& [k, v] : extraEnv) env.push_back(k + "=" + v);
  ps.env = env;
  ps.err = platform::Stdio::File(logDir + "/stderr-" + tag);
  auto started = platform::StartProcess(ps);
  if (!started.ok()) {
    error_ = "python3 could not start: " + started.error().message();
    return;
  }
  proc_ = std::move(*started);
  // Up to a minute: python starts slowly on a machine busy with builds.
  for (int i = 0; i < 1200; ++i) {
    auto content = platform::ReadFile(portFile);
    if (content.ok() && !content->empty()) {
      port_ = std::atoi(content->c_str());
      if (port_ > 0) return;
    }
    auto exited = proc_->WaitFor(std::chrono::milliseconds(50));
    if (exited.ok() && exited->has_value()) break;
  }
  auto err = platform::ReadFile(logDir + "/stderr-" + tag);
  error_ = "the stand-in " + script + " did not report its port" + (err.ok() ? ": " + Tail(*err, 800) : "");
}

StandIn::~StandIn() {
  if (proc_) {
    proc_->KillTree(std::chrono::milliseconds(500));
    (void)proc_->Wait();
  }
}

std::string StandIn::Log() const {
  auto r = platform::ReadFile(log_);
  return r.ok() ? *r : std::string();
}

RunResult RunReal(runtimes::RuntimeAdapter& adapter, const runtimes::RunSpec& spec, std::chrono::seconds limit) {
  RunResult r;
  // The plan and the gate travel in the spec; the console lines are dropped.
  runtimes::LaunchServices svc;
  svc.print = [](const std::string&) {};

  std::mutex mu;
  platform::CancelToken ctx;
  // As the executor does: a line callback only for a streamed run.
  runtimes::ProgressFn progress;
  if (spec.Stream) {
    progress = [&](const std::string& kind, const std::string& action, const std::string& detail) {
      std::lock_guard lock(mu);
      r.items.push_back({kind, action, detail});
    };
  }
  auto proc = runtimes::StartRuntime(ctx, svc, adapter, spec, progress);
  if (!proc.ok()) {
    r.startError = proc.error().message();
    return r;
  }
  for (const auto& a : (*proc)->Cmd().args) r.commandLine += " " + a;
  r.commandLine = (*proc)->Cmd().program + r.commandLine;

  platform::CancelToken done;
  std::thread watchdog([&] {
    if (!done.WaitFor(limit)) {
      r.timedOut = true;
      ctx.Cancel("the peer test's time limit");
    }
  });
  (void)(*proc)->Wait();
  done.Cancel();
  watchdog.join();
  r.exitCode = (*proc)->ExitCode();
  r.out = (*proc)->Stdout();
  r.err = (*proc)->Stderr();
  return r;
}

std::string Program(const std::string& name) { return peer::BinDir() + "/" + name; }

std::string TestdataDir() { return std::string(VT_PEER_SOURCE_DIR) + "/src/runtimes/testdata"; }

bool MaybeRecord(const std::string& name, const std::string& data) {
  const char* v = std::getenv("VT_PEER_RECORD");
  if (v == nullptr || std::string(v) != "1") return false;
  return !platform::WriteFileAtomic(TestdataDir() + "/" + name, data, 0644);
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

std::string Describe(const RunResult& r) {
  std::ostringstream o;
  o << "command: " << r.commandLine << "\n";
  if (!r.startError.empty()) o << "start error: " << r.startError << "\n";
  o << "exit: " << r.exitCode << (r.timedOut ? " (timed out)" : "") << "\n";
  o << "stdout tail:\n" << Tail(r.out, 3000) << "\nstderr tail:\n" << Tail(r.err, 3000) << "\n";
  return o.str();
}

}  // namespace peerstreams
