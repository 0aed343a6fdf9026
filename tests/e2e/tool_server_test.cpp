// The real `vantrel tool-server` process over pipes: a whole session, bad
// input that must be answered without the server going down, and start-up
// errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/process_signal.h"
#include "run_vantrel.h"

namespace {

// Drives a real `vantrel tool-server` process through its standard streams, one JSON-RPC message
// to a line. The process wrapper starts the server, sends requests, cuts replies out of the byte
// stream and ends the server by closing its input. The fixture lays out a workspace, a gate file
// with the grants and an empty journal before any server starts. Tests then compare the replies
// with what is left on disk and in the journal, mostly after the server has exited. Start-up
// errors go through the shell helper instead, as they need no conversation.
class ToolServerProcess {
 public:
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed start
  // is recorded with EXPECT and leaves the pointers null. Send then returns false and Line returns
  // "", and the test fails without a crash.
  ToolServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::string err_path = "/dev/null";
    // VT_DIR is read here, in the test process, to place the server's stderr file; without that
    // entry the output goes to /dev/null.
    for (const auto& e : env) {
      if (e.rfind("VT_DIR=", 0) == 0) err_path = e.substr(7) + "/stderr";
    }
    platform::ProcessSpec spec;
    spec.program = VANTREL_BIN;
    spec.args = {"tool-server"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = env;
    spec.in = platform::Stdio::Pipe();
    spec.out = platform::Stdio::Pipe();
    // Nothing here reads stderr while the server runs. As a pipe it could fill up and block the
    // server in the middle of a reply.
    spec.err = platform::Stdio::File(err_path);
    auto started = platform::StartDirect(spec);
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return;
    proc_ = std::move(*started);
    to_ = proc_->TakeStdin();
    from_ = proc_->TakeStdout();
  }
  // Cleans up when a test ends early. After CloseAndWait the process pointer is null, so no signal
  // goes to a pid that has already been waited for.
  ~ToolServerProcess() {
    to_.reset();
    from_.reset();
    if (proc_) {
      (void)platform::SignalProcess(proc_->pid(), platform::ProcessSignal::kKill);
      (void)proc_->Wait();
    }
  }
  // Sends the bytes as they are, with no newline added, so that a test can build one long line
  // from several pieces.
  bool Send(std::string_view data) { return to_ && to_->Write(data).ok(); }
  // The next reply line, or "" after 60 s or at end of output.
  std::string Line() {
    // One deadline covers the whole line; output that trickles in without a newline does not
    // extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // The buffer is searched before the pipe is waited on, because one read may bring several
      // replies. With "a\nb\n" buffered, this call returns "a" and the next returns "b" without
      // reading.
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !from_) return "";
      // A failed wait counts as a timeout.
      if (!platform::WaitReadable(*from_, left).value_or(false)) return "";
      char b[65536];
      auto n = from_->Read(b, sizeof b);
      if (!n.ok() || *n == 0) return "";
      buf_.append(b, *n);
    }
  }
  platform::Pid pid() const { return proc_ ? proc_->pid() : -1; }
  std::string Call(const std::string& request) {
    if (!Send(request + "\n")) return "";
    return Line();
  }
  // Closing the input is how the server is told to finish. The reading end stays open meanwhile,
  // so a last write does not hit a broken pipe. Returns -1 when no process is held, which is also
  // the case on a second call.
  int CloseAndWait() {
    to_.reset();
    if (!proc_) return -1;
    auto status = proc_->Wait();
    proc_.reset();
    return status.ok() ? status->code : -1;
  }

 private:
  std::unique_ptr<platform::DirectProcess> proc_;
  std::unique_ptr<platform::PipeEnd> to_, from_;
  // Bytes read past the last line returned; they belong to the next reply.
  std::string buf_;
};

class ToolServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-e2e-tool-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    // With symbolic links resolved, the workspace, the gate and the paths the tests expect all
    // share one spelling.
    dir_ = std::filesystem::canonical(*made).string();
    ws_ = dir_ + "/ws";
    std::filesystem::create_directories(ws_);
    std::filesystem::create_directories(dir_ + "/state-gate/t-1");
    gate_ = dir_ + "/state-gate/t-1/gate.json";
    // The task id has to stay the same as the `--task` value in Start. The temporary stream closes
    // at the end of the statement, so the file is complete before a server can read it.
    std::ofstream(gate_) << R"({"task_id":"t1","granted":{"read":true,"write":true,"exec":true}})";
    journal_ = dir_ + "/state-gate/tj-1/tool.jsonl";
    std::filesystem::create_directories(dir_ + "/state-gate/tj-1");
    std::ofstream(journal_).flush();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> Env() const {
    return e2e::WithSanitizerEnv(
        {"PATH=/usr/bin:/bin", "HOME=" + dir_, "MARROWBAY_CONFIG_DIR=" + dir_ + "/state", "VT_DIR=" + dir_});
  }
  std::unique_ptr<ToolServerProcess> Start() {
    return std::make_unique<ToolServerProcess>(
        std::vector<std::string>{"--workspace", ws_, "--task", "t1", "--perms", "read,write,exec", "--gate", gate_,
                                 "--journal", journal_},
        Env());
  }
  std::string dir_, ws_, gate_, journal_;
};

// `id` and `args` are inserted as raw JSON: a number goes in as 2, a string id would need its own
// quotes. `tool` is quoted here and must need no escaping.
std::string Call(const std::string& id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "}}";
}

TEST_F(ToolServerE2E, ASessionThroughTheRealProcess) {
  auto p = Start();
  std::string init = p->Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_NE(init.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << init;
  EXPECT_NE(init.find(R"("serverInfo":{"name":"marrowbay-tool-server","version":")"), std::string::npos);
  // A notification has no id and gets no reply, so it is sent without reading a line; waiting for
  // one here would use up the 60 seconds.
  ASSERT_TRUE(p->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"));
  EXPECT_NE(p->Call(R"({"jsonrpc":"2.0","id":"s","method":"tools/list"})").find(R"("name":"marrowbay_plan_workflow")"),
            std::string::npos);
  EXPECT_NE(p->Call(Call("2", "marrowbay_write", R"({"path":"src/a.txt","content":"one\n"})")).find("已写入"),
            std::string::npos);
  EXPECT_NE(p->Call(Call("3", "marrowbay_edit", R"({"path":"src/a.txt","old":"one","new":"two"})")).find("已编辑"),
            std::string::npos);
  // The whole line is compared, key order included. The text is "two\n" because the edit replaced
  // "one" and kept the newline.
  EXPECT_EQ(p->Call(Call("4", "marrowbay_read", R"({"path":"src/a.txt"})")),
            R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"two\n","type":"text"}],"isError":false}})");
  // A command's own output never reaches the protocol stream directly.
  EXPECT_EQ(p->Call(Call("5", "marrowbay_exec", R"({"command":"cat src/a.txt; echo to-stderr >&2"})")),
            R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"two\nto-stderr\n","type":"text"}],"isError":false}})");
  EXPECT_EQ(p->CloseAndWait(), 0);
  // Read after the exit, when the server can add nothing more.
  std::string journal = e2e::ReadFile(journal_);
  EXPECT_NE(journal.find(R"("tool":"write","path":"src/a.txt")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("tool":"edit","path":"src/a.txt")"), std::string::npos);
  EXPECT_NE(journal.find(R"("exit_code":0,"output":"two\nto-stderr\n")"), std::string::npos);
}

// The libraries only some commands need are opened when first used: a tool
// server that has answered does not have them mapped.
TEST_F(ToolServerE2E, StartsWithoutTheLibrariesOnlySomeCommandsUse) {
  auto p = Start();
  std::string init = p->Call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_NE(init.find(R"("protocolVersion")"), std::string::npos) << init;
  // The reply above shows that start-up is over, and the open input keeps the process alive while
  // its mappings are read.
  std::string maps = e2e::ReadFile("/proc/" + std::to_string(p->pid()) + "/maps");
  // An unreadable maps file comes back as an empty string, in which none of the libraries below
  // would be found; this check keeps the test from passing on nothing.
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (const char* lib : {"libcurl", "libarchive", "libqrencode", "libssl", "libgssapi", "libsimdjson"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is loaded at start:\n" << maps;
  }
  EXPECT_EQ(p->CloseAndWait(), 0);
}

TEST_F(ToolServerE2E, BadInputIsAnsweredAndTheServerStaysUp) {
  auto p = Start();
  // 100 MB on one line.
  std::string huge = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"marrowbay_write","arguments":{"path":"big","content":")";
  ASSERT_TRUE(p->Send(huge));
  std::string block(1 << 20, 'x');
  // 100 blocks of 1,048,576 bytes make 104,857,600 bytes with no newline among them. The server
  // has to keep draining its input, or these writes would block.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(p->Send(block));
  ASSERT_TRUE(p->Send("\"}}}\n"));
  std::string big = p->Line();
  EXPECT_NE(big.find(R"("code":-32600)"), std::string::npos) << big.substr(0, 200);
  EXPECT_NE(big.find("request too large"), std::string::npos);
  // The request was valid JSON and named a file, so its absence shows that the oversized call was
  // not carried out.
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/big"));

  // Unparsable text, cut short or nested 200,000 deep, gets a protocol error, as does an unknown
  // method. A bad path reaches the tool and comes back as a tool result instead. Invalid UTF-8 is
  // an error in a path but accepted in content.
  struct Case {
    std::string line, want;
  } cases[] = {
      {"{\"id\":1,\"method\":", R"("code":-32700)"},
      {std::string(200000, '[') + std::string(200000, ']'), R"("code":-32700)"},
      {Call("2", "marrowbay_read", "{\"path\":\"\xff\xfe.txt\"}"), R"("isError":true)"},
      {Call("3", "marrowbay_write", R"({"path":"../escape.txt","content":"x"})"), "越界"},
      {Call("4", "marrowbay_write", R"({"path":"a\u0000b","content":"x"})"), "NUL"},
      {Call("5", "marrowbay_write", "{\"path\":\"utf8.txt\",\"content\":\"ok \xff\"}"), "已写入"},
      {R"({"jsonrpc":"2.0","id":6,"method":"server/discover"})", R"("code":-32601)"},
  };
  for (const auto& c : cases) {
    // Each request takes exactly one reply. A missing or extra one would shift the later cases
    // onto the wrong answer.
    std::string r = p->Call(c.line);
    EXPECT_NE(r.find(c.want), std::string::npos) << c.line.substr(0, 80) << " → " << r.substr(0, 300);
  }
  // From the workspace <dir>/ws, the path ../escape.txt leads to <dir>/escape.txt.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/escape.txt"));
  // The invalid byte ff is stored as U+FFFD, the replacement character, which is ef bf bd in
  // UTF-8.
  EXPECT_EQ(e2e::ReadFile(ws_ + "/utf8.txt"), "ok \xef\xbf\xbd");
  EXPECT_NE(p->Call(R"({"id":7,"method":"tools/list"})").find(R"("id":7)"), std::string::npos);
  EXPECT_EQ(p->CloseAndWait(), 0);
}

// The tool server opens the run's temporary folder that the gate's context
// names; a TMPDIR the Runtime sets (a sibling project, the folder that
// holds the workspace) opens nothing.
TEST_F(ToolServerE2E, ATemporaryFolderTheRuntimeNamesOpensNothing) {
  const std::string run_tmp = dir_ + "/runtmp";
  std::filesystem::create_directories(run_tmp);
  std::filesystem::create_directories(dir_ + "/sibling");
  // Overwrites the gate from the set-up, adding the temporary folder; this must come before the
  // servers below start.
  std::ofstream(gate_) << R"({"task_id":"t1","granted":{"read":true,"write":true,"exec":true},"temp_dir":")" + run_tmp +
                              R"("})";
  int id = 10;
  // The second value is the parent of the workspace and of the run's own folder, so honouring it
  // would open everything the test has.
  for (const std::string& forged : {dir_ + "/sibling", dir_}) {
    SCOPED_TRACE("TMPDIR=" + forged);
    std::vector<std::string> env = Env();
    env.insert(env.begin(), "TMPDIR=" + forged);  // the last entry names the test's folder
    auto p = std::make_unique<ToolServerProcess>(
        std::vector<std::string>{"--workspace", ws_, "--task", "t1", "--perms", "read,write,exec", "--gate", gate_,
                                 "--journal", journal_},
        env);
    const std::string target = forged + "/planted.txt";
    std::string refused = p->Call(Call(std::to_string(++id), "marrowbay_exec", R"({"command":"echo x > )" + target + R"("})"));
    EXPECT_NE(refused.find(R"("isError":true)"), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(target));
    // The same server must still allow the folder the gate names, which shows that the refusal
    // above was about the path and not about exec as a whole.
    std::string ok = p->Call(Call(std::to_string(++id), "marrowbay_exec", R"({"command":"echo x > )" + run_tmp + R"(/mine.txt"})"));
    EXPECT_NE(ok.find(R"("isError":false)"), std::string::npos) << ok;
    EXPECT_EQ(e2e::ReadFile(run_tmp + "/mine.txt"), "x\n");
    EXPECT_EQ(p->CloseAndWait(), 0);
  }
  std::string journal = e2e::ReadFile(journal_);
  EXPECT_NE(journal.find(R"("scope_violation":true)"), std::string::npos) << journal;
}

// A service kept on a run whose gate has no broker channel is started by
// the tool server itself: it outlives the tool server, as the reply says.
TEST_F(ToolServerE2E, AKeptServiceOutlivesTheToolServerWithoutABroker) {
  auto p = Start();
  // `exec` turns the shell into sleep itself, so no shell is left waiting on it. The 120 seconds
  // also limit how long a service can linger if an assertion ends the test before the kill below.
  std::string r =
      p->Call(Call("1", "marrowbay_exec", R"({"command":"exec sleep 120","background":true,"name":"svc"})"));
  const std::string said = "已在后台运行：svc（pid ";
  const auto at = r.find(said);
  ASSERT_NE(at, std::string::npos) << r;
  // stoll stops at the first character that is not a digit, so "4321）" gives 4321.
  const platform::Pid service = std::stoll(r.substr(at + said.size()));
  ASSERT_GT(service, 0);
  EXPECT_NE(r.find("任务结束后这个服务会保留"), std::string::npos);
  EXPECT_EQ(p->CloseAndWait(), 0);
  // What would stop it does so at once when the server is gone.
  auto running = [service] {
    // The state letter stands two characters after the closing parenthesis of the command name:
    // "4321 (sleep) S 1" gives S. The last parenthesis is searched for because a name may contain
    // one. A vanished process reads as an empty string, and a zombie, Z, counts as gone.
    const std::string stat = e2e::ReadFile("/proc/" + std::to_string(service) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  bool alive = true;
  // Watches for 30 times 50 ms, 1.5 seconds in all, and stops at the first sign that the service
  // is gone.
  for (int i = 0; i < 30 && alive; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    alive = running();
  }
  // EXPECT rather than ASSERT, so that the service is still killed when this fails.
  EXPECT_TRUE(alive) << "the kept service went down with the tool server";
  (void)platform::SignalProcessGroup(service, platform::ProcessSignal::kKill);
}

TEST_F(ToolServerE2E, StartUpErrors) {
  e2e::Outcome missing = e2e::RunVantrel(dir_, "", "tool-server --task t1");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("tool-server 需要 --workspace（或环境变量 MARROWBAY_TOOL_WORKSPACE）"), std::string::npos)
      << missing.err;
  // With /dev/null as input, a server that did start would meet the end of its input at once
  // instead of waiting for requests.
  e2e::Outcome bad = e2e::RunVantrel(dir_, "", "tool-server --bogus x </dev/null");
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.err.find("-workspace"), std::string::npos) << bad.err;
  // Workspace from the environment, no gate: starts, warns, grants nothing.
  e2e::Outcome nogate = e2e::RunVantrel(dir_, "MARROWBAY_TOOL_WORKSPACE=" + ws_, "tool-server </dev/null");
  // A missing gate is a warning and not a start-up error, so the run ends with 0 once its empty
  // input is used up.
  EXPECT_EQ(nogate.code, 0);
  EXPECT_NE(nogate.err.find("⚠️ Tool Server 一档都没批到："), std::string::npos) << nogate.err;
}

}  // namespace
