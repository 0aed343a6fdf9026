// marrowbay-desktop as built, with the real vantrel as its command-line
// program and the fake-gateway program as the gateway: pairing, the QR
// image of the pairing link, and executor start and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <memory>
#include <string>
#include <thread>

#include "fake_gateway_proc.h"
#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/liveness.h"
#include "platform/process_signal.h"
#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The desktop program in a clean environment whose PATH leads to vantrel.
class DesktopProc {
 public:
  bool Start(const std::string& dir) {
    platform::ProcessSpec spec;
    spec.program = DESKTOP_BIN;
    spec.args = {"--port", "0", "--no-open"};
    spec.env = std::vector<std::string>{"PATH=" + fs::path(VANTREL_BIN).parent_path().string() + ":/usr/bin:/bin",
                                        "HOME=" + dir,
                                        "MARROWBAY_CONFIG_DIR=" + dir + "/state",
                                        "MARROWBAY_DEVICE=cli-e2e",
                                        "MARROWBAY_MANAGEMENT_PORT=1",
                                        "MARROWBAY_OS_BOUNDARY=off"};
    spec.in = spec.out = platform::Stdio::Inherit();
    spec.err = platform::Stdio::Pipe();
    auto started = platform::StartDirect(spec, platform::DirectOptions{.own_group = true});
    if (!started.ok()) return false;
    proc_ = std::move(*started);
    err_ = proc_->TakeStderr();
    auto l = platform::ReadLine(*err_);
    if (!l.ok()) return false;
    auto at = l->find("http://127.0.0.1:");
    if (at == std::string::npos) return false;
    port_ = std::stoi(l->substr(at + 17));
    return true;
  }
  ~DesktopProc() {
    if (proc_) {
      (void)platform::SignalProcessGroup(proc_->pid(), platform::ProcessSignal::kKill);
      (void)proc_->Wait();
    }
  }
  int port() const { return port_; }
  json Post(const std::string& path, const std::string& body = "{}") const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    auto r = c.Post(path.c_str(), {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}, body, "application/json");
    return r ? json::parse(r->body) : json();
  }
  httplib::Result Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    return c.Get(path.c_str());
  }

 private:
  std::unique_ptr<platform::DirectProcess> proc_;
  std::unique_ptr<platform::PipeEnd> err_;
  int port_ = 0;
};

bool Alive(long pid) { return platform::ProcessAlive(pid); }

std::string Zbar(const std::string& dir, const std::string& png) {
  {
    std::ofstream(dir + "/qr.png", std::ios::binary) << png;
  }
  const std::string cmd = "zbarimg -q --raw " + dir + "/qr.png > " + dir + "/zbar.out";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::string text = e2e::ReadFile(dir + "/zbar.out");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-e2e-desktop-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    fs::create_directories(dir_ + "/proj");
    ASSERT_TRUE(gateway_.Start("ws-unused", "tok")) << "fake-gateway did not start";
    ASSERT_TRUE(desktop_.Start(dir_)) << "marrowbay-desktop did not start";
  }
  void TearDown() override {
    desktop_.Post("/api/agent/run/stop");
    fs::remove_all(dir_);
  }
  std::string dir_;
  e2e::FakeGatewayProc gateway_;
  DesktopProc desktop_;
};

TEST_F(DesktopE2E, PairsShowsThePairingCodeAndStartsAndStopsOneExecutor) {
  json paired = desktop_.Post("/api/pair", json{{"api", gateway_.api()}, {"path", dir_ + "/proj"}}.dump());
  ASSERT_FALSE(paired.contains("err")) << paired.dump();
  // The pairing link for the gateway named (a loopback gateway is only
  // kept when named: vantrel looks for one a phone can reach otherwise).
  json qr = desktop_.Post("/api/qr", json{{"api", gateway_.api()}}.dump());
  const std::string link = qr.value("link", "");
  ASSERT_NE(link.find("#t="), std::string::npos) << qr.dump();
  EXPECT_EQ(qr["api"], gateway_.api());

  // The pairing session's code carries the session link vantrel made.
  json session = desktop_.Post("/api/pair/session?api=" + gateway_.api());
  ASSERT_EQ(session["code"], "ok") << session.dump();
  auto png = desktop_.Get("/api/pair/session.png");
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200) << png->body;
  EXPECT_EQ(Zbar(dir_, png->body), session["session"]["link"].get<std::string>());

  json summary = json::parse(desktop_.Get("/api/summary")->body);
  EXPECT_EQ(summary["current"]["path"], dir_ + "/proj");
  EXPECT_EQ(summary["agent"]["code"], "none");

  // Two starts at once give one executor.
  auto first = std::async(std::launch::async, [&] { return desktop_.Post("/api/agent/run/start"); });
  auto second = std::async(std::launch::async, [&] { return desktop_.Post("/api/agent/run/start"); });
  json a = first.get(), b = second.get();
  std::multiset<std::string> codes = {a.value("code", a.dump()), b.value("code", b.dump())};
  EXPECT_EQ(codes, (std::multiset<std::string>{"already_running", "started"})) << a.dump() << b.dump();
  const json& started = a.value("code", "") == "started" ? a : b;
  const json& other = a.value("code", "") == "started" ? b : a;
  EXPECT_EQ(started["verified"], true) << started.dump();
  EXPECT_EQ(other["pid"], started["pid"]);
  const long pid = started["pid"];
  EXPECT_TRUE(Alive(pid));
  json agents = json::parse(desktop_.Get("/api/agent/local")->body);
  EXPECT_EQ(agents["code"], "ok") << agents.dump();
  EXPECT_EQ(agents["agents"].size(), 1u);

  json stopped = desktop_.Post("/api/agent/run/stop");
  EXPECT_EQ(stopped["code"], "stopped") << stopped.dump();
  EXPECT_EQ(stopped["pids"], json::array({pid}));
  EXPECT_FALSE(stopped.contains("leftover_pids"));
  for (int i = 0; i < 300 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(desktop_.Post("/api/agent/run/stop")["code"], "nothing_to_stop");
}

}  // namespace

namespace {

// The views read the real vantrel's documents: a created task is found and
// shown, the permission report is read whole, and the system check sees
// the paired machine.
TEST_F(DesktopE2E, ViewsReadTheRealDocuments) {
  json paired = desktop_.Post("/api/pair", json{{"api", gateway_.api()}, {"path", dir_ + "/proj"}}.dump());
  ASSERT_FALSE(paired.contains("err")) << paired.dump();

  json created = desktop_.Post("/api/task/create", json{{"text", "把登录页按钮改成品牌蓝 <script>x</script>"}}.dump());
  ASSERT_EQ(created["outcome_code"], "created") << created.dump();
  const std::string id = created["task_id"];
  json run = json::parse(desktop_.Get("/api/task/run?id=" + id)->body);
  EXPECT_EQ(run["status"], "pending") << run.dump();
  EXPECT_EQ(run["phase"], "QUEUED");
  EXPECT_FALSE(run["recovery"].contains("parse_warning_code")) << run.dump();
  EXPECT_EQ(run["result"]["files_touched"], "unreported");
  json tasks = json::parse(desktop_.Get("/api/tasks")->body);
  ASSERT_EQ(tasks["tasks"].size(), 1u) << tasks.dump();
  EXPECT_EQ(tasks["tasks"][0]["text"], "把登录页按钮改成品牌蓝 <script>x</script>");

  json cards = json::parse(desktop_.Get("/api/perm-cards")->body);
  ASSERT_EQ(cards["cards"].size(), 7u) << cards.dump();
  EXPECT_FALSE(cards.contains("parse_warning_code")) << cards.dump();
  EXPECT_FALSE(cards.contains("err")) << cards.dump();

  json check = json::parse(desktop_.Get("/api/system-check")->body);
  ASSERT_EQ(check["items"].size(), 8u) << check.dump();
  std::map<std::string, std::string> detail;
  for (const auto& it : check["items"]) detail[it["check"]] = it["detail_code"];
  EXPECT_EQ(detail["cli"], "cli.ok") << check.dump();
  EXPECT_EQ(detail["server"], "server.ok");
  EXPECT_EQ(detail["workspace"], "workspace.ok");
  EXPECT_EQ(detail["local_agent"], "agent.none");
  EXPECT_EQ(check["start_blocked_by"], json::array({"local_agent"}));

  json employees = json::parse(desktop_.Get("/api/employee-view")->body);
  EXPECT_FALSE(employees.contains("error_code")) << employees.dump();
  EXPECT_TRUE(employees["employees"].is_array());
}

}  // namespace
