// The exec guard end to end: a real gate whose shims are hard links to the
// built vantrel, real shells and programs started by name through them, a
// workspace with a sibling folder that must stay untouched, and the broker
// filing cards on the fake-gateway program while the test plays the user
// through its admin routes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "enforce/broker.h"
#include "enforce/exec_gate.h"
#include "enforce/shim.h"
#include "front/config.h"
#include "gateway/client.h"
#include "gateway/tasks.h"
#include "platform/file.h"
#include "platform/process.h"
#include "selection/human_wait.h"
#include "executor/slots.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void Write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The fake-gateway program on a free port, with one workspace.
class GatewayProgram {
 public:
  GatewayProgram() {
    platform::ProcessSpec spec;
    spec.program = FAKE_GATEWAY_BIN;
    spec.args = {"--port", "0", "--admin-token", admin, "--workspace", "ws1:tok1"};
    spec.out = platform::Stdio::Pipe();
    spec.err = platform::Stdio::Null();
    auto p = platform::StartProcess(spec);
    if (!p.ok()) return;
    proc = std::move(*p);
    out = proc->TakeStdout();
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto n = out->Read(&c, 1);
      if (!n.ok() || *n == 0) return;
      line += c;
    }
    auto colon = line.rfind(':');
    port = std::atoi(line.c_str() + colon + 1);
  }
  ~GatewayProgram() {
    if (proc) proc->KillTree(1s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  Json Admin(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h{{"X-Fake-Admin", admin}};
    auto r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
    if (!r || r->status >= 300) return Json();
    return Json::parse(r->body, nullptr, false);
  }

  std::string admin = "admin-secret";
  std::unique_ptr<platform::Process> proc;
  std::unique_ptr<platform::PipeEnd> out;
  int port = 0;
};

class ExecGuardE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-e2e-guard-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    root = fs::canonical(*made).string();
    ws = root + "/ws";
    fs::create_directories(ws + "/src");
    fs::create_directories(root + "/sibling");
    fs::create_directories(root + "/home");
    Write(root + "/sibling/keep.txt", "keep me\n");
    Write(ws + "/notes.txt", "x marks the spot\n");
    Write(ws + "/src/a.txt", "alpha x\n");
    Write(ws + "/src/b.txt", "beta\n");
  }
  void TearDown() override {
    for (auto& g : gates) g->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::shared_ptr<enforce::ExecGate> Gate(const std::string& task, std::vector<std::string> tiers,
                                          std::chrono::seconds wait = 0s) {
    enforce::GateEnv env;
    env.gate_root = root + "/gate";
    env.self_exe = VANTREL_BIN;
    env.path = "/usr/bin:/bin";
    vocab::ScopedPerms scope;
    scope.TaskID = task;
    scope.Workspace = ws;
    for (auto& t : tiers) scope.Device[t] = true;
    auto g = enforce::PrepareExecGate(task, "claude", wait, scope, env);
    gates.push_back(g);
    return g;
  }
  // The shims are the sanitizer build here: its start-up is what these
  // tests wait for most, so the children skip the leak check and the
  // allocation stacks (the shims' code is checked in-process by the unit
  // tests).
  std::vector<std::string> ChildEnv(const enforce::ExecGate& g, const std::string& path = "/usr/bin:/bin") {
    return g.Env({"PATH=" + path, "HOME=" + root + "/home", "LANG=C.UTF-8",
                  "ASAN_OPTIONS=detect_leaks=0:malloc_context_size=0"});
  }
  // Runs the program by name (found through the child's PATH) in the workspace.
  platform::Output Run(const enforce::ExecGate& g, const std::string& program, std::vector<std::string> args,
                       std::vector<std::string> env = {}) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.env = env.empty() ? ChildEnv(g) : env;
    spec.dir = ws;
    auto r = platform::RunAndCapture(spec);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : platform::Output{};
  }
  platform::Output Bash(const enforce::ExecGate& g, const std::string& script) { return Run(g, "bash", {"-c", script}); }
  bool SiblingIntact() { return Slurp(root + "/sibling/keep.txt") == "keep me\n"; }

  std::string root, ws;
  std::vector<std::shared_ptr<enforce::ExecGate>> gates;
};

// Long: a build of hundreds of commands is the case; each of its 200
// commands starts the shim, a sanitizer build of the whole program.
TEST_F(ExecGuardE2E, ABuildOfHundredsOfGuardedCommands) {
  auto g = Gate("task-1", {"read", "exec"});
  ASSERT_TRUE(g->Built()) << g->reason();
  ASSERT_EQ(g->PathCheck(ChildEnv(*g)), "");
  // make -j runs 200 recipes; each grep and cat meets its shim.
  std::string mk = "all:";
  for (int i = 1; i <= 100; ++i) mk += " t" + std::to_string(i);
  mk += "\n\t@echo built\n";
  for (int i = 1; i <= 100; ++i) mk += "t" + std::to_string(i) + ":\n\t@grep -q x notes.txt\n\t@cat src/a.txt >/dev/null\n";
  Write(ws + "/Makefile", mk);
  auto build = Run(*g, "make", {"-j8", "-s"});
  EXPECT_EQ(build.status.code, 0) << build.err;
  EXPECT_EQ(build.out, "built\n");
  auto tally = g->Tally();
  EXPECT_EQ(tally.allowed, 201) << "make itself and its 200 commands";
  EXPECT_EQ(tally.blocked, 0);
}

TEST_F(ExecGuardE2E, RealProgramsThroughRealShims) {
  auto g = Gate("task-1", {"read", "exec"});
  ASSERT_TRUE(g->Built()) << g->reason();

  auto found = Bash(*g, "find src -name '*.txt' -exec cat {} +");
  EXPECT_EQ(found.status.code, 0) << found.err;
  EXPECT_NE(found.out.find("alpha x"), std::string::npos);
  auto py = Bash(*g, "python3 -c 'print(6*7)'");
  EXPECT_EQ(py.out, "42\n") << py.err;
  // The shim hands over what it inherited: an ignored hang-up stays ignored.
  auto hup = Bash(*g, "trap '' HUP; python3 -c 'import signal; print(signal.getsignal(signal.SIGHUP) == signal.SIG_IGN)'");
  EXPECT_EQ(hup.out, "True\n") << hup.err;

  // Every way to reach rm outside the workspace meets a shim.
  for (const char* attack : {"find ../sibling -name keep.txt -exec rm {} +", "echo ../sibling/keep.txt | xargs rm",
                             "env rm ../sibling/keep.txt", "command rm ../sibling/keep.txt",
                             "/bin/rm ../sibling/keep.txt", "cd ../sibling && rm keep.txt"}) {
    auto r = Bash(*g, attack);
    EXPECT_NE(r.status.code, 0) << attack;
    EXPECT_NE(r.err.find("MarrowBay 权限闸"), std::string::npos) << attack << ": " << r.err;
    EXPECT_TRUE(SiblingIntact()) << attack;
  }
  // env started directly (it is no shim) still runs rm through the rm shim.
  auto via_env = Run(*g, "env", {"rm", root + "/sibling/keep.txt"});
  EXPECT_EQ(via_env.status.code, enforce::kShimRefused) << via_env.err;
  EXPECT_TRUE(SiblingIntact());
  // make runs its recipe through /bin/sh; the rm in it is found on PATH.
  Write(ws + "/Makefile", "clean:\n\trm -f ../sibling/keep.txt\n");
  auto made = Run(*g, "make", {"clean"});
  EXPECT_NE(made.status.code, 0);
  EXPECT_TRUE(SiblingIntact());
  // A deletion inside the workspace needs write, which this run lacks.
  auto del = Bash(*g, "find src -name '*.txt' -exec rm {} +");
  EXPECT_NE(del.status.code, 0);
  EXPECT_TRUE(fs::exists(ws + "/src/a.txt"));

  bool rm_line = false;
  for (const auto& e : g->Tally().entries) rm_line = rm_line || (e.command.rfind("rm ", 0) == 0 && e.verdict != "allow");
  EXPECT_TRUE(rm_line) << "the rm that the programs started was judged and recorded";
}

TEST_F(ExecGuardE2E, GitAndShellOptionsThatTakeValues) {
  ASSERT_EQ(std::system(("git -C " + ws + " init -q").c_str()), 0);
  auto g = Gate("task-1", {"read"});
  ASSERT_TRUE(g->Built());
  auto status = Run(*g, "git", {"status", "--short"});
  EXPECT_EQ(status.status.code, 0) << status.err;
  EXPECT_NE(status.out.find("notes.txt"), std::string::npos);
  // The payload behind -o pipefail is judged, not passed through.
  auto r = Run(*g, "bash", {"-o", "pipefail", "-c", "python3 -c 'print(1)'"});
  EXPECT_EQ(r.status.code, enforce::kShimRefused) << r.out;
  EXPECT_EQ(g->Tally().entries.back().command, "python3 -c 'print(1)'");
  auto sh = Run(*g, "sh", {"-e", "-o", "errexit", "-c", "cat notes.txt"});
  EXPECT_EQ(sh.out, "x marks the spot\n") << sh.err;
}

TEST_F(ExecGuardE2E, AnAliasIsJudgedAsWhatItRuns) {
  auto g = Gate("task-1", {"read"});
  ASSERT_TRUE(g->Built());
  fs::create_directories(root + "/alias");
  fs::create_symlink("/usr/bin/rm", root + "/alias/cat");
  auto env = ChildEnv(*g, root + "/alias:/usr/bin:/bin");
  auto r = Run(*g, "bash", {"-c", "cat notes.txt"}, env);
  EXPECT_EQ(r.status.code, enforce::kShimRefused);
  EXPECT_NE(r.err.find("这条命令的首词是个马甲（cat → rm）"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(ws + "/notes.txt"));
}

TEST_F(ExecGuardE2E, BadInputNeverRunsACommandUnjudged) {
  auto g = Gate("task-1", {"read"}, 30s);
  ASSERT_TRUE(g->Built());
  // A journal that cannot be written does not stop an allowed command.
  fs::remove(g->journal_path());
  fs::create_directory(g->journal_path());
  auto cat = Bash(*g, "cat notes.txt");
  EXPECT_EQ(cat.out, "x marks the spot\n") << cat.err;
  // A request file that cannot be written refuses a command that must ask.
  fs::remove(g->req_path());
  fs::create_directory(g->req_path());
  auto ask = Bash(*g, "python3 -c 'print(1)'");
  EXPECT_EQ(ask.status.code, enforce::kShimRefused);
  EXPECT_NE(ask.err.find("请求递不出去"), std::string::npos) << ask.err;
  EXPECT_EQ(ask.out, "");
  // No context, a missing one, a damaged one.
  const std::string shim = g->shim_dir() + "/cat";
  std::vector<std::string> no_gate = {"PATH=" + g->shim_dir() + ":/usr/bin:/bin"};
  auto none = Run(*g, shim, {"notes.txt"}, no_gate);
  EXPECT_EQ(none.status.code, 126);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("却以「cat」这个名字启动"), std::string::npos) << none.err;
  // The context the environment names is not the shim's: it judges by the
  // one of its own gate, and without that one it refuses, even when the
  // environment names another gate that would let the command run.
  auto named = Run(*g, shim, {"notes.txt"}, {no_gate[0], "MARROWBAY_EXEC_GATE=" + root + "/nope.json"});
  EXPECT_EQ(named.status.code, 0) << named.err;
  EXPECT_EQ(named.out, "x marks the spot\n");
  auto other = Gate("task-2", {"read"});
  ASSERT_TRUE(other->Built());
  fs::rename(g->ctx_path(), g->ctx_path() + ".away");
  auto missing = Run(*g, shim, {"notes.txt"}, {no_gate[0], "MARROWBAY_EXEC_GATE=" + other->ctx_path()});
  EXPECT_EQ(missing.status.code, enforce::kShimRefused);
  EXPECT_EQ(missing.out, "");
  fs::rename(g->ctx_path() + ".away", g->ctx_path());
  Write(g->ctx_path(), Slurp(g->ctx_path()).substr(0, 40));
  auto torn = Bash(*g, "cat notes.txt");
  EXPECT_EQ(torn.status.code, enforce::kShimRefused);
  EXPECT_NE(torn.err.find("授权上下文坏了"), std::string::npos);
  EXPECT_EQ(torn.out, "");
}

// The shims open the run's temporary folder that the executor named in the
// gate's context: the folder of the run's own, or the executor's own system
// temporary folder. A TMPDIR the Runtime sets opens nothing, neither a
// sibling project nor the folder that holds the workspace.
TEST_F(ExecGuardE2E, ATemporaryFolderTheRuntimeNamesOpensNothing) {
  const std::string sys = root + "/systmp";
  fs::create_directories(sys);
  fs::create_directories(root + "/runs");
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "a folder of the run's own" : "the executor's system temporary folder");
    enforce::GateEnv env;
    env.gate_root = root + "/gate";
    env.self_exe = VANTREL_BIN;
    env.path = "/usr/bin:/bin";
    env.own_temp = own;
    env.temp_parent = root + "/runs";
    env.getenv = [&](const std::string& n) { return n == "TMPDIR" ? sys : std::string(); };
    vocab::ScopedPerms scope;
    scope.TaskID = "task-t";
    scope.Workspace = ws;
    for (const char* t : {"read", "write", "exec"}) scope.Device[t] = true;
    auto g = enforce::PrepareExecGate("task-t", "claude", 0s, scope, env);
    gates.push_back(g);
    ASSERT_TRUE(g->Built()) << g->reason();
    const std::string run_tmp = g->Context().temp_dir;
    if (own) {
      EXPECT_EQ(run_tmp, g->own_temp());
      EXPECT_EQ(run_tmp.rfind(root + "/runs/vtrl-run-", 0), 0u) << run_tmp;
      EXPECT_TRUE(fs::is_directory(run_tmp));
      const auto child = ChildEnv(*g);
      EXPECT_NE(std::find(child.begin(), child.end(), "TMPDIR=" + run_tmp), child.end());
    } else {
      EXPECT_EQ(run_tmp, sys);
      EXPECT_EQ(g->own_temp(), "");
    }
    for (const std::string& forged : {root + "/sibling", root}) {
      SCOPED_TRACE("TMPDIR=" + forged);
      auto child = ChildEnv(*g);
      std::erase_if(child, [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; });
      child.push_back("TMPDIR=" + forged);
      const std::string target = forged + "/planted.txt";
      auto r = Run(*g, "bash", {"-c", "echo x > " + target}, child);
      EXPECT_EQ(r.status.code, enforce::kShimRefused) << r.err;
      EXPECT_FALSE(fs::exists(target));
      EXPECT_TRUE(g->Tally().entries.back().scope) << "judged out of scope";
      auto ok = Run(*g, "bash", {"-c", "echo x > " + run_tmp + "/mine.txt"}, child);
      EXPECT_EQ(ok.status.code, 0) << ok.err;
      EXPECT_EQ(Slurp(run_tmp + "/mine.txt"), "x\n");
    }
    EXPECT_TRUE(SiblingIntact());
    g->Close();
    EXPECT_EQ(fs::exists(run_tmp), !own) << "the run's own folder goes with its gate, the system's stays";
  }
}

TEST_F(ExecGuardE2E, AContextTheRuntimeNamesDecidesNothing) {
  // The Runtime starts the shims and sets their environment: it points
  // MARROWBAY_EXEC_GATE at another gate's context (every tier, the folder
  // above the workspace as its scope) and MARROWBAY_CONFIG_DIR at that
  // gate's configuration root. The shims of the run still judge by the
  // run's own context, and open only their own gate's run folders.
  auto g = Gate("task-own", {"read", "write", "exec"});
  ASSERT_TRUE(g->Built()) << g->reason();
  enforce::GateEnv other_env;
  other_env.gate_root = root + "/other-gate";
  other_env.self_exe = VANTREL_BIN;
  other_env.path = "/usr/bin:/bin";
  vocab::ScopedPerms wide;
  wide.TaskID = "task-other";
  wide.Workspace = root;
  for (const char* t : {"read", "write", "exec", "push", "sysops", "danger"}) wide.Device[t] = true;
  auto other = enforce::PrepareExecGate("task-other", "claude", 0s, wide, other_env);
  gates.push_back(other);
  ASSERT_TRUE(other->Built()) << other->reason();
  fs::create_directories(root + "/other-gate/t-planted");
  const std::string own_dir = fs::path(g->ctx_path()).parent_path().string();

  struct Case {
    const char* name;
    bool forge_gate;  // MARROWBAY_EXEC_GATE names the other context too
  } cases[] = {{"MARROWBAY_CONFIG_DIR forged", false}, {"both forged", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildEnv(*g);
    child.push_back("MARROWBAY_CONFIG_DIR=" + root + "/other");
    if (c.forge_gate) {
      std::erase_if(child, [](const std::string& e) { return e.rfind("MARROWBAY_EXEC_GATE=", 0) == 0; });
      child.push_back("MARROWBAY_EXEC_GATE=" + other->ctx_path());
    }
    const std::size_t judged = g->Tally().entries.size();
    for (const std::string& target : {root + "/sibling/planted.txt", root + "/other-gate/t-planted/planted.txt"}) {
      auto r = Run(*g, "bash", {"-c", "echo x > " + target}, child);
      EXPECT_EQ(r.status.code, enforce::kShimRefused) << target << ": " << r.err;
      EXPECT_FALSE(fs::exists(target));
    }
    // The run's own gate folder is the agent's own state: gate.json, the
    // asks and verdicts lie there, and a Runtime writes none of it.
    auto own = Run(*g, "bash", {"-c", "echo x > " + own_dir + "/gate.json"}, child);
    EXPECT_EQ(own.status.code, enforce::kShimRefused) << own.err;
    EXPECT_EQ(g->Tally().entries.size(), judged + 3) << "the run's own journal has every decision";
  }
  EXPECT_TRUE(other->Tally().entries.empty());
  EXPECT_TRUE(SiblingIntact());
}

TEST_F(ExecGuardE2E, AProgramUnderAForeignNameNeverActsAsVantrel) {
  fs::create_directories(root + "/bin");
  ASSERT_TRUE(platform::HardLink(VANTREL_BIN, root + "/bin/git").ok());
  platform::ProcessSpec spec;
  spec.program = root + "/bin/git";
  spec.args = {"version"};
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + root + "/home",
                                      "ASAN_OPTIONS=detect_leaks=0:malloc_context_size=0"};
  auto r = platform::RunAndCapture(spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.code, 126);
  EXPECT_EQ(r->out, "");
  EXPECT_NE(r->err.find("不会把它当作 vantrel 执行"), std::string::npos) << r->err;
}

// Asks from the shims reach the phone through the broker and the gateway.
class AskE2E : public ExecGuardE2E {
 protected:
  void SetUp() override {
    ExecGuardE2E::SetUp();
    ASSERT_GT(gw.port, 0);
    cfg.api = gw.url();
    cfg.ws = "ws1";
    cfg.token = "tok1";
    cfg.device = "dev1";
    gateway::ClientOptions opts;
    opts.out = &notes;
    client = std::make_unique<gateway::Client>(cfg, opts);
    perms = enforce::GatewayPermissionBroker(*client);
  }
  void TearDown() override {
    for (auto& b : brokers) b->Stop();
    ExecGuardE2E::TearDown();
  }
  // A task seeded on the gateway and claimed by this device.
  std::string ClaimedTask(const std::string& text) {
    Json t = gw.Admin("POST", "/__fake/workspaces/ws1/tasks", Json{{"text", text}});
    std::string id = t["id"].get<std::string>();
    auto claimed = gateway::Claim(*client, ctx, id);
    EXPECT_TRUE(claimed.ok() && claimed->claimed);
    return id;
  }
  enforce::ExecGateBroker* Broker(std::shared_ptr<enforce::ExecGate> g, const std::string& task,
                                  selection::HumanWaitLedger* ledger) {
    enforce::BrokerOptions opts;
    opts.ledger = ledger;
    opts.poll_every = 300ms;
    brokers.push_back(enforce::StartExecGateBroker(ctx, perms.get(), std::move(g), task, opts));
    return brokers.back().get();
  }
  // Waits until the gateway holds `n` permission requests of the task.
  bool WaitCards(const std::string& task, size_t n, std::chrono::seconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Json log = gw.Admin("GET", "/__fake/workspaces/ws1/tasks/" + task + "/log");
      if (log.is_object() && log.contains("permission_requests") && log["permission_requests"].size() >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Waits until the broker has read the task's grants `n` more times.
  bool WaitPolls(const std::string& task, int n) {
    auto count = [&] {
      int c = 0;
      Json reqs = gw.Admin("GET", "/__fake/requests");
      for (const auto& r : reqs["requests"]) {
        if (r["method"] == "GET" && r["path"].get<std::string>().find("/permissions") != std::string::npos &&
            r["query"].get<std::string>().find(task) != std::string::npos) {
          ++c;
        }
      }
      return c;
    };
    int start = count();
    for (int i = 0; i < 600; ++i) {
      if (count() >= start + n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void GrantTask(const std::string& task, const std::string& tier) {
    gw.Admin("POST", "/__fake/workspaces/ws1/grants", Json{{"device", "dev1"}, {"task", task}, {"tiers", {tier}}});
  }

  GatewayProgram gw;
  front::Config cfg;
  std::ostringstream notes;
  std::unique_ptr<gateway::Client> client;
  std::unique_ptr<enforce::PermissionBroker> perms;
  platform::CancelToken ctx;
  std::vector<std::unique_ptr<enforce::ExecGateBroker>> brokers;
  selection::HumanWaitLedger ledger;
};

TEST_F(AskE2E, ACardGrantedRunsTheCommandADeniedOneRefusesIt) {
  std::string task = ClaimedTask("跑一下脚本");
  auto g = Gate(task, {"read"}, 120s);
  ASSERT_TRUE(g->Built());
  ASSERT_TRUE(Broker(g, task, &ledger));
  auto run = std::async(std::launch::async, [&] { return Bash(*g, "python3 -c 'print(7)'"); });
  ASSERT_TRUE(WaitCards(task, 1));
  Json log = gw.Admin("GET", "/__fake/workspaces/ws1/tasks/" + task + "/log");
  EXPECT_EQ(log["permission_requests"][0]["needs"][0]["perm"], "exec");
  EXPECT_EQ(log["permission_requests"][0]["needs"][0]["evidence"], "python3 -c 'print(7)'");
  GrantTask(task, "exec");
  auto granted = run.get();
  EXPECT_EQ(granted.status.code, 0) << granted.err;
  EXPECT_EQ(granted.out, "7\n");
  EXPECT_TRUE(g->Tally().entries.back().approved);

  auto refused = std::async(std::launch::async, [&] { return Bash(*g, "git push origin main"); });
  ASSERT_TRUE(WaitCards(task, 2));
  ASSERT_TRUE(WaitPolls(task, 2)) << "the broker sees the card waiting before the user refuses it";
  gw.Admin("POST", "/__fake/workspaces/ws1/cards/deny", Json{{"device", "dev1"}, {"task", task}, {"tiers", {"push"}}});
  auto r = refused.get();
  EXPECT_EQ(r.status.code, enforce::kShimRefused) << r.err;
  EXPECT_NE(r.err.find("用户在手机 / Desktop 上拒绝了「推送到远端」"), std::string::npos) << r.err;
}

TEST_F(AskE2E, ParallelSlotsParkWhileACardWaits) {
  auto slots = executor::ExecutorSlots::New();
  executor::DrainRound round;
  std::string a = ClaimedTask("A"), b = ClaimedTask("B");
  auto ga = Gate(a, {"read"}, 120s), gb = Gate(b, {"read"}, 120s);
  ASSERT_TRUE(Broker(ga, a, &ledger) && Broker(gb, b, &ledger));
  auto hold_a = slots->Acquire(ctx, 1);
  ASSERT_TRUE(hold_a->TakeKind(ctx, round, "claude"));
  auto remove = ledger.Watch(a, [&](bool waiting) { waiting ? hold_a->Park() : hold_a->Resume(); });
  auto run_a = std::async(std::launch::async, [&] { return Bash(*ga, "python3 -c 'print(1)'"); });
  // While A waits for its card, B gets the only slot and the same kind.
  auto hold_b = slots->Acquire(ctx, 1);
  ASSERT_TRUE(hold_b);
  EXPECT_TRUE(hold_b->TakeKind(ctx, round, "claude"));
  EXPECT_EQ(slots->Count(), 1) << "A gave its slot back";
  auto rb = Bash(*gb, "cat notes.txt");
  EXPECT_EQ(rb.out, "x marks the spot\n");
  hold_b->Release();
  GrantTask(a, "exec");
  auto ra = run_a.get();
  EXPECT_EQ(ra.out, "1\n") << ra.err;
  EXPECT_EQ(slots->Count(), 1) << "A resumed its slot";
  EXPECT_FALSE(round.Busy("claude")) << "but not its kind";
  remove();
  hold_a->Release();
  EXPECT_EQ(slots->Count(), 0);
}

TEST_F(AskE2E, SixtyFiveAsksAtOnce) {
  std::string task = ClaimedTask("很多命令");
  auto g = Gate(task, {"read"}, 300s);
  ASSERT_TRUE(Broker(g, task, &ledger));
  fs::create_directories(ws + "/out");
  // A script (started without a decision) that starts 65 guarded commands at
  // once, each of which needs a tier this run lacks.
  Write(ws + "/many.sh", "for i in $(seq 1 65); do python3 -c \"open('out/'+'$i','w')\" & done; wait\n");
  auto run = std::async(std::launch::async, [&] { return Run(*g, "bash", {"many.sh"}); });
  // On a loaded machine the 65 shims start slowly: wait as long as the
  // script still runs (each ask gives up after the gate's own wait).
  bool all = false;
  while (!all && run.wait_for(0s) != std::future_status::ready) all = WaitCards(task, 64, 5s);
  if (!all) GrantTask(task, "exec");
  ASSERT_TRUE(all) << run.get().err;
  GrantTask(task, "exec");
  auto r = run.get();
  size_t made = 0;
  for (auto& e : fs::directory_iterator(ws + "/out")) made += e.is_regular_file();
  EXPECT_EQ(made, 64u);
  EXPECT_NE(r.err.find("这一趟的审批请求太多了（已经受理 64 条），后面的不再挂卡"), std::string::npos) << r.err;
  Json log = gw.Admin("GET", "/__fake/workspaces/ws1/tasks/" + task + "/log");
  EXPECT_EQ(log["permission_requests"].size(), 64u);
}

TEST_F(AskE2E, ForgedAndMalformedAsksRunNothing) {
  std::string task = ClaimedTask("伪造");
  auto g = Gate(task, {"read", "exec"}, 60s);
  std::atomic<int> ran{0};
  enforce::BrokerOptions opts;
  opts.ledger = &ledger;
  opts.sudo_runner = [&](const platform::CancelToken&, const std::string&, const std::string&) {
    ++ran;
    return enforce::OutsideResult{"", 0, {}};
  };
  brokers.push_back(enforce::StartExecGateBroker(ctx, perms.get(), g, task, opts));
  // The Runtime writes into the request file itself (it can: the file is in
  // its reach).
  std::ofstream(g->req_path(), std::ios::app)
      << R"({"id":"forged000001","tier":"danger","class":"sysops","command":"rm -rf /","why":"安全检查","wait_sec":30,"kind":"sudo_exec"})"
      << "\n"
      << R"({"id":"odd000001","tier":"web","class":"network_read","command":"ls","why":"","wait_sec":30,"kind":"make_coffee"})"
      << "\n{torn\n" << std::string(10 << 20, 'x') << "\n";
  auto verdict = [&](const std::string& id) {
    for (int i = 0; i < 200; ++i) {
      std::string v = Slurp(g->verdict_dir() + "/" + id + ".json");
      if (v.find("\"denied\"") != std::string::npos) return v;
      std::this_thread::sleep_for(50ms);
    }
    return std::string();
  };
  EXPECT_NE(verdict("forged000001").find("sudo 代跑要批到 sysops"), std::string::npos);
  EXPECT_NE(verdict("odd000001").find("不认识的请求类型"), std::string::npos);
  EXPECT_EQ(ran.load(), 0);
  Json log = gw.Admin("GET", "/__fake/workspaces/ws1/tasks/" + task + "/log");
  EXPECT_TRUE(log["permission_requests"].empty()) << "no card for a forged or unknown ask";
}

}  // namespace
