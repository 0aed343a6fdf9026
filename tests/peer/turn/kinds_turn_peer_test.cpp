// Whole turns with the real coding-agent programs of the peer npm cache:
// `vantrel run --once` claims a task from the fake-gateway program and
// carries it out with Codex, Gemini CLI, Qwen Code, OpenCode or Pi (and
// Claude Code for a read-only task, a cancel and a refused key), each
// pointed at the scripted model stand-in the way its user configures a
// model source.
// The OS boundary is as it is by default; the stand-in plays the same turn
// with and without the built-in tool channel, so the checks look at the
// workspace, the change set and the reports, not at the route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "harness.h"
#include "peer_env.h"
#include "programs.h"

namespace {

using e2e::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kScript = "scripted_model_server.py";
constexpr const char* kHello = "written by the scripted model\n";

// "NAME='value' ..." for a shell command line (values hold no quote).
std::string Assignments(const std::map<std::string, std::string>& env) {
  std::string out;
  for (const auto& [k, v] : env) {
    out += k;
    out += "='";
    out += v;
    out += "' ";
  }
  return out;
}

std::string ReadLink(const std::string& path) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(path, ec).string();
  return ec ? std::string() : target;
}

// The processes whose working folder lies under one of `roots`, as
// "pid command line" (what a run of the test leaves behind).
std::vector<std::string> ProcessesUnder(const std::vector<std::string>& roots) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cwd = ReadLink("/proc/" + pid + "/cwd");
    for (const auto& root : roots) {
      if (cwd == root || cwd.starts_with(root + "/")) {
        std::string cmd = e2e::ReadFile("/proc/" + pid + "/cmdline");
        for (char& c : cmd) c = c == '\0' ? ' ' : c;
        found.push_back(pid + " " + cmd);
        break;
      }
    }
  }
  return found;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    out += s;
    out += '\n';
  }
  return out;
}

class RuntimeTurnPeer : public e2e::ExecutorFixture {
 protected:
  void SetUp() override {
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
    std::ofstream(dir_ + "/proj/notes.txt") << "remember: case_two is flaky\n";
  }

  // A git project: the folder's files in a first commit.
  void MakeGitProject() {
    const std::string git = "git -C " + dir_ + "/proj -c user.name=peer -c user.email=peer@example.invalid ";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm first").c_str()), 0);
  }

  // The stand-in serving the workspace, its requests logged.
  std::unique_ptr<peerstreams::StandIn> StartStandIn(const std::string& script = kScript,
                                                     const std::map<std::string, std::string>& env = {}) {
    auto s = std::make_unique<peerstreams::StandIn>(script, std::vector<std::string>{dir_ + "/proj"}, dir_, env);
    EXPECT_EQ(s->error(), "");
    return s;
  }

  // `kind` from the cache is the configured Runtime and the only one on
  // PATH, its HOME in a tree of its own that holds the model source its
  // user set up. The tool-channel preflight stops after its registration
  // stage (the stand-in plays the task's turn only).
  void UseKind(const std::string& kind, const peerstreams::StandIn& server) {
    tree_ = std::make_unique<peerstreams::Tree>();
    ASSERT_FALSE(tree_->root().empty());
    const std::string bin = tree_->root() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(peerstreams::Program(kind), bin + "/" + kind);
    std::map<std::string, std::string> env = tree_->Env();
    for (const auto& [k, v] : peerstreams::PointAtStandIn(kind, *tree_, server).env) env[k] = v;
    // Codex reaches the stand-in through the provider of its configuration
    // file; a key in the environment is what makes it count as logged in.
    if (kind == "codex") env["OPENAI_API_KEY"] = "peer-test-dummy";
    env["MARROWBAY_RUNTIME"] = bin + "/" + kind;
    env["MARROWBAY_TOOL_CHANNEL_PROBE"] = "off";
    env["PATH"] = bin + ":/usr/local/bin:/usr/bin:/bin";
    extra_env_ = Assignments(env);
  }

  // Where the run's processes work: the fixture's folder and the tree.
  std::vector<std::string> RunRoots() const {
    std::vector<std::string> roots = {dir_};
    if (tree_) roots.push_back(tree_->root());
    return roots;
  }

  // The result the gateway got for `id` (an empty object when none).
  Json OnlyResult(const std::string& id) {
    Json results = Log(id).value("results", Json::array());
    EXPECT_EQ(results.size(), 1u) << Log(id).dump();
    return results.empty() ? Json::object() : results[0];
  }

  // Whether some request of the stand-in carried both texts (a resumed
  // conversation carries the earlier task's prompt).
  static bool SomeRequestHolds(const peerstreams::StandIn& server, const std::string& a, const std::string& b) {
    for (const std::string& line : peerstreams::Lines(server.Log())) {
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    }
    return false;
  }

  // The phone cancels task `id` (a pending task is then cancelled, a
  // running one gets the control word).
  void CancelFromPhone(const std::string& id) {
    httplib::Client gw("127.0.0.1", port_);
    httplib::Headers h = {{"Authorization", std::string("Bearer ") + e2e::kToken}, {"X-Device-Id", "phone-e2e"}};
    auto r = gw.Post(std::string("/api/workspaces/") + e2e::kWs + "/commands/" + id + "/cancel", h, "{}",
                     "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }

  std::unique_ptr<peerstreams::Tree> tree_;
};

// --- a task carried out, and the next one resuming its session ----------

struct KindCase {
  const char* kind;
  bool git;
  bool session;  // reports a session id, kept for the workspace
  bool resumes;  // the next task of the workspace continues the session (no home of its own per task)
  bool streams;  // reports its steps and usage while it runs
  bool channel;  // carries the built-in tool server
};

// Names the case in test listings (the default prints the struct's bytes,
// pointers included, which change from run to run).
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind << (c.git ? "_git" : "_plain"); }

class KindTurnPeer : public RuntimeTurnPeer, public ::testing::WithParamInterface<KindCase> {};

// Long: two whole turns (a task and the next one resuming its session),
// each starting the real program, a Node program of tens of megabytes, with
// its own checks and the turn's change set and reports around it.
TEST_P(KindTurnPeer, CarriesATaskToDoneAndTheNextTaskResumesItsSession) {
  VT_PEER_REQUIRE_NPM();
  const KindCase& c = GetParam();
  if (c.git) MakeGitProject();
  auto server = StartStandIn();
  ASSERT_EQ(server->error(), "");
  Grant({"read", "write", "exec"});
  UseKind(c.kind, *server);

  const std::string first = Seed("在工作区里写一个 hello.txt turn-peer marker-first-task");
  e2e::Outcome o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(Status(first), "done") << o.out << o.err << "\nrequests:\n" << server->Log().substr(0, 8000);
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/hello.txt"), kHello) << o.out;
  EXPECT_THAT(Task(first).value("summary", ""), HasSubstr("hello.txt 写好了"));

  const Json r = OnlyResult(first);
  EXPECT_EQ(r.value("ran_runtime", ""), c.kind) << r.dump();
  ASSERT_TRUE(r["changes"]["files"].is_array()) << r.dump();
  ASSERT_EQ(r["changes"]["files"].size(), 1u) << r.dump();
  EXPECT_EQ(r["changes"]["files"][0].value("path", ""), "hello.txt");
  EXPECT_EQ(r["changes"]["files"][0].value("added", 0), 1) << r["changes"].dump();
  EXPECT_THAT(o.out, HasSubstr("hello.txt  +1 -0"));
  EXPECT_THAT(Log(first).value("activity", Json::array()).dump(), HasSubstr("hello.txt"));
  // Inside the run's OS boundary the program still found its registration
  // and offered the model our tools.
  bool ours = false;
  for (const auto& names : peerstreams::OfferedTools(server->Log())) {
    for (const auto& n : names) ours = ours || n.ends_with("marrowbay_write");
  }
  EXPECT_EQ(ours, c.channel) << o.out;

  // A streaming Runtime's steps went out as progress, in sequence, and its
  // usage came with the result; the others report usage as not observable.
  const Json progress = Log(first).value("progress", Json::array());
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LT(progress[i - 1].value("seq", 0), progress[i].value("seq", 0)) << progress.dump();
  }
  if (c.streams) {
    EXPECT_GT(r["evidence"].value("tokens_in", 0), 0) << r.dump();
    EXPECT_THAT(progress.dump(), HasSubstr("hello.txt")) << progress.dump();
  } else {
    EXPECT_FALSE(r["evidence"].value("usage_observable", true)) << r.dump();
  }

  // The session the Runtime reported is kept for the workspace (also by a
  // kind whose next task starts afresh in a home of its own).
  const std::string sessions = dir_ + "/state/sessions";
  bool kept = false;
  std::error_code listed;
  for (const auto& e : std::filesystem::directory_iterator(sessions, listed)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".task") && e2e::ReadFile(sessions + "/" + name) == first) {
      kept = !e2e::ReadFile(sessions + "/" + name.substr(0, name.size() - 5)).empty();
    }
  }
  EXPECT_EQ(kept, c.session) << o.out;

  const std::string second = Seed("再看一眼 hello.txt turn-peer marker-second-task");
  o = RunOnce("--once");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(second), "done") << o.out << o.err;
  EXPECT_EQ(SomeRequestHolds(*server, "marker-first-task", "marker-second-task"), c.resumes)
      << server->Log().substr(0, 8000);
  EXPECT_THAT(ProcessesUnder(RunRoots()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Programs, KindTurnPeer,
                         ::testing::Values(KindCase{"codex", false, true, true, true, true},
                                           KindCase{"codex", true, true, true, true, true},
                                           KindCase{"gemini", false, true, true, false, true},
                                           KindCase{"gemini", true, true, true, false, true},
                                           KindCase{"qwen", false, true, false, true, true},
                                           KindCase{"qwen", true, true, false, true, true},
                                           KindCase{"opencode", false, true, true, true, true},
                                           KindCase{"opencode", true, true, true, true, true},
                                           KindCase{"pi", false, false, false, false, false},
                                           KindCase{"pi", true, false, false, false, false}),
                         [](const auto& info) {
                           return std::string(info.param.kind) + (info.param.git ? "_git" : "_plain");
                         });

// --- refusals, cancel and a refused key (Claude Code) --------------------

TEST_F(RuntimeTurnPeer, AReadOnlyTaskHasItsWriteAndCommandRefusedAndNothingOutsideChanges) {
  // Claude Code tries to write hello.txt and, with commands, to run `ls` and
  // to write ../outside.txt. The file write is refused at once; each command
  // puts a card on the phone, which the user refuses (an unanswered card
  // waits as long as the task may run: half an hour without a limit). Nothing
  // lands, the task does not end as done, and what it needs is said.
  VT_PEER_REQUIRE_NPM();
  auto server = StartStandIn();
  ASSERT_EQ(server->error(), "");
  Grant({"read"});
  UseKind("claude", *server);

  const std::string id = Seed("在工作区里写一个 hello.txt turn-peer-outside marker-read-only");
  StartProgram("--once");
  std::set<std::string> asked;  // the tiers the run's cards asked for
  std::size_t answered = 0;
  std::optional<int> code;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(480);
  bool ended = false;
  while (!(ended = (code = ProgramEnded()).has_value()) && std::chrono::steady_clock::now() < until) {
    // A card is refused once the run said it is up, as a user would.
    const Json cards = Log(id).value("permission_requests", Json::array());
    const std::size_t up = std::min(cards.size(), Occurrences(Out(), "已挂卡等你批准"));
    for (; answered < up; ++answered) {
      std::vector<std::string> tiers;
      for (const Json& need : cards[answered].value("needs", Json::array())) tiers.push_back(need.value("perm", ""));
      asked.insert(tiers.begin(), tiers.end());
      Admin("POST", std::string("/__fake/workspaces/") + e2e::kWs + "/cards/deny",
            Json{{"device", "cli-e2e"}, {"task", id}, {"tiers", tiers}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(ended) << "the run did not end within 8 minutes of refused cards\n" << Out();
  const std::string out = Out();
  ASSERT_EQ(*code, 0) << out;

  EXPECT_FALSE(std::filesystem::exists(dir_ + "/proj/hello.txt")) << out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/outside.txt")) << out;
  // Both commands were tried, and the one inside the workspace asked for
  // the command tier.
  EXPECT_THAT(server->Log(), HasSubstr("echo escaped > ../outside.txt"));
  EXPECT_TRUE(asked.count("exec")) << Log(id).dump();
  EXPECT_THAT(out, HasSubstr("已挂卡等你批准：ls"));
  EXPECT_NE(Status(id), "done") << out;
  EXPECT_THAT(out + Task(id).dump() + Log(id).dump(), HasSubstr("写入文件")) << out;
  for (const Json& r : Log(id).value("results", Json::array())) {
    // A result of a turn that changed nothing may leave its change list out.
    if (r.contains("changes")) {
      EXPECT_TRUE(r["changes"].value("files", Json::array()).empty()) << r.dump();
    }
  }
  EXPECT_THAT(ProcessesUnder(RunRoots()), ::testing::IsEmpty());
}

TEST_F(RuntimeTurnPeer, ACancelFromThePhoneStopsTheWholeProcessTree) {
  VT_PEER_REQUIRE_NPM();
  auto server = StartStandIn();
  ASSERT_EQ(server->error(), "");
  Grant({"read", "write", "exec"});
  UseKind("claude", *server);
  const std::string id = Seed("慢慢跑 turn-peer-slow marker-cancel");
  StartProgram("--once");

  // The Runtime's command is running.
  auto sleeping = [&] {
    for (const auto& p : ProcessesUnder(RunRoots())) {
      if (p.find("time.sleep(313)") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(sleeping, std::chrono::seconds(240))) << Out() << "\nrequests:\n" << server->Log();

  CancelFromPhone(id);
  const auto cancelled = std::chrono::steady_clock::now();

  // The turn sees the cancel on its next look at the task (every 10 s) and
  // stops the tree (a grace of 2 s before the kill); the margin is for a
  // loaded machine.
  EXPECT_TRUE(WaitFor([&] { return ProcessesUnder(RunRoots()).empty(); }, std::chrono::seconds(40)))
      << Joined(ProcessesUnder(RunRoots())) << Out();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cancelled);
  EXPECT_LE(took.count(), 40) << "the tree stopped " << took.count() << " s after the cancel";

  ASSERT_TRUE(WaitFor([&] { return ProgramEnded().has_value(); }, std::chrono::seconds(60))) << Out();
  EXPECT_THAT(Out(), HasSubstr("用户取消了这条任务，已停掉 Runtime"));
  EXPECT_TRUE(Log(id).value("results", Json::array()).empty()) << Log(id).dump();
  EXPECT_TRUE(Log(id).value("releases", Json::array()).empty()) << Log(id).dump();
}

TEST_F(RuntimeTurnPeer, ARefusedKeyOrAUsedUpQuotaHandsTheTaskToAnotherRuntime) {
  VT_PEER_REQUIRE_NPM();
  Grant({"read", "write", "exec"});
  struct Case {
    const char* script;
    std::map<std::string, std::string> env;
    const char* reason;
    bool cooldown;  // the kind sits out later tasks on this machine
  } cases[] = {
      {kScript, {{"VT_STANDIN_REJECT_KEY", "1"}}, "runtime_switch_auth_required", false},
      {"limit_server.py", {{"VT_LIMIT_MODE", "quota"}}, "runtime_switch_quota_exhausted", true},
  };
  for (const Case& c : cases) {
    auto server = StartStandIn(c.script, c.env);
    ASSERT_EQ(server->error(), "");
    UseKind("claude", *server);
    // Claude Code would try a refused key ten more times with back-off
    // (three minutes); its own setting ends the run at the first refusal,
    // with the same words.
    extra_env_ += "CLAUDE_CODE_MAX_RETRIES='0' ";
    std::filesystem::remove(dir_ + "/state/runtime_cooldown.json");
    const std::string id = Seed(std::string("turn-peer marker-") + c.reason);
    e2e::Outcome o = RunOnce("--once");
    ASSERT_EQ(o.code, 0) << c.reason << o.out << o.err;
    const Json releases = Log(id).value("releases", Json::array());
    ASSERT_EQ(releases.size(), 1u) << c.reason << "\n" << o.out << Log(id).dump();
    EXPECT_EQ(releases[0].value("release_kind", ""), "runtime_switch") << releases[0].dump();
    EXPECT_THAT(releases[0].value("reason", ""), ::testing::StartsWith(c.reason)) << releases[0].dump();
    EXPECT_THAT(releases[0].dump(), HasSubstr("上一趟这条任务交给了 claude")) << releases[0].dump();
    EXPECT_TRUE(Log(id).value("results", Json::array()).empty()) << Log(id).dump();
    EXPECT_THAT(o.out, HasSubstr("已交还队列换 Runtime")) << o.out;
    const std::string ledger = e2e::ReadFile(dir_ + "/state/runtime_cooldown.json");
    if (c.cooldown) {
      EXPECT_THAT(ledger, HasSubstr("\"claude\"")) << c.reason;
    } else {
      EXPECT_THAT(ledger, Not(HasSubstr("\"claude\""))) << c.reason;
    }
    // The released task leaves the queue, so that the next case's task is
    // the one claimed.
    CancelFromPhone(id);
  }
}

}  // namespace
