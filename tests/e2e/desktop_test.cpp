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
#include "platform/atomic_file.h"
#include "platform/entry_ops.h"
#include "platform/file.h"
#include "platform/process_copy.h"
#include "platform/liveness.h"
#include "platform/paths.h"
#include "platform/process_signal.h"
#include "run_vantrel.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The desktop program in a clean environment whose PATH leads to vantrel.
// `bin_first`: a folder looked in before the others (a stand-in browser
// opener).
std::vector<std::string> DesktopEnv(const std::string& dir, const std::string& bin_first = "") {
  return e2e::WithSanitizerEnv({"PATH=" + (bin_first.empty() ? "" : bin_first + ":") + fs::path(VANTREL_BIN).parent_path().string() +
              ":/usr/bin:/bin",
          "HOME=" + dir,
          "MARROWBAY_CONFIG_DIR=" + dir + "/state",
          "MARROWBAY_DEVICE=cli-e2e",
          "MARROWBAY_MANAGEMENT_PORT=1",
          "MARROWBAY_OS_BOUNDARY=off"});
}

class DesktopProc {
 public:
  bool Start(const std::string& dir) {
    platform::ProcessSpec spec;
    spec.program = DESKTOP_BIN;
    spec.args = {"--port", "0", "--no-open"};
    spec.env = DesktopEnv(dir);
    spec.in = platform::Stdio::Inherit();
    spec.out = platform::Stdio::Pipe();
    spec.err = platform::Stdio::Inherit();
    auto started = platform::StartDirect(spec, platform::DirectOptions{.own_group = true});
    if (!started.ok()) return false;
    proc_ = std::move(*started);
    out_ = proc_->TakeStdout();
    // The first line of its output is the address that opens it, key
    // included: http://127.0.0.1:<port>/?key=<key>.
    auto l = platform::ReadLine(*out_);
    if (!l.ok() || l->rfind("http://127.0.0.1:", 0) != 0) return false;
    port_ = std::stoi(l->substr(17));
    const auto key = l->find("/?key=");
    if (key == std::string::npos) return false;
    key_ = l->substr(key + 6);
    while (!key_.empty() && (key_.back() == '\n' || key_.back() == '\r')) key_.pop_back();
    return !key_.empty();
  }
  ~DesktopProc() {
    if (proc_) {
      (void)platform::SignalProcessGroup(proc_->pid(), platform::ProcessSignal::kKill);
      (void)proc_->Wait();
    }
  }
  int port() const { return port_; }
  const std::string& key() const { return key_; }
  std::string Cookie() const { return "marrowbay_console_" + std::to_string(port_) + "=" + key_; }
  // The page's requests: the key in its cookie.
  json Post(const std::string& path, const std::string& body = "{}") const {
    auto r = Client().Post(path.c_str(), {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}, body,
                           "application/json");
    return r ? json::parse(r->body) : json();
  }
  httplib::Result Get(const std::string& path) const { return Client().Get(path.c_str()); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    c.set_default_headers({{"Cookie", Cookie()}});
    return c;
  }

 private:
  std::unique_ptr<platform::DirectProcess> proc_;
  std::unique_ptr<platform::PipeEnd> out_;
  int port_ = 0;
  std::string key_;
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

namespace {

// The console serves the user who started it and nobody else: another
// account on the machine, holding no key, is refused on every route and
// runs nothing (no command, no task on the gateway, no change of the
// configuration), and cannot read the key where the console keeps it.
TEST_F(DesktopE2E, AnotherAccountIsRefusedAndRunsNothing) {
  json paired = desktop_.Post("/api/pair", json{{"api", gateway_.api()}, {"path", dir_ + "/proj"}}.dump());
  ASSERT_FALSE(paired.contains("err")) << paired.dump();
  const std::string keep = dir_ + "/state/desktop_console.json";
  auto kept = platform::StatPath(keep);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->mode & 0777, 0600u);
  EXPECT_EQ(platform::StatPath(dir_ + "/state")->mode & 0777, 0700u);
  std::string config;
  for (const char* root : {"/state-protected/config.json", "/state/config.json"}) {
    if (config.empty()) config = e2e::ReadFile(dir_ + root);
  }
  ASSERT_FALSE(config.empty());
  // The folders above the console's are open to everyone here, as a home
  // folder may be: only the console's own modes stand between.
  ASSERT_FALSE(platform::SetPathMode(dir_, 0755));

  platform::CopyOptions other;
  if (platform::RunningAsSuperuser()) other.group_id = other.user_id = 65534;
  const int port = desktop_.port();
  auto run = platform::RunInCopy(
      [&](std::string& report) {
        if (platform::ReadStateFile(keep).ok()) report += "read the key; ";
        struct Ask {
          const char* method;
          std::string path, body;
        } asks[] = {{"GET", "/", ""},
                    {"GET", "/api/qr", ""},
                    {"GET", "/qr.png", ""},
                    {"GET", "/api/summary", ""},
                    {"POST", "/api/qr", R"({"api":"http://127.0.0.1:9"})"},
                    {"POST", "/api/task/create", R"({"text":"from another account"})"},
                    {"POST", "/api/use", R"({"workspace":"ws-other"})"},
                    {"POST", "/api/agent/run/start", "{}"}};
        for (const auto& a : asks) {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(60, 0);
          httplib::Request req;
          req.method = a.method;
          req.path = a.path;
          req.body = a.body;
          req.headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}};
          auto r = c.send(req);
          if (!r || r->status != 403) report += a.path + " answered " + (r ? std::to_string(r->status) : "nothing") + "; ";
        }
        return report.empty();
      },
      other);
  if (!run.ok() && run.error().Is("unsupported")) GTEST_SKIP() << run.error().message();
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(run->status.ok()) << run->status.ToString() << ": " << run->report;

  json tasks = json::parse(desktop_.Get("/api/tasks")->body);
  EXPECT_EQ(tasks["tasks"].size(), 0u) << tasks.dump();
  std::string after;
  for (const char* root : {"/state-protected/config.json", "/state/config.json"}) {
    if (after.empty()) after = e2e::ReadFile(dir_ + root);
  }
  EXPECT_EQ(after, config);
  EXPECT_EQ(desktop_.Post("/api/agent/run/stop")["code"], "nothing_to_stop");
}

// A second copy started while the first serves opens the first's page, key
// included, and ends because the port is taken.
TEST_F(DesktopE2E, ASecondCopyOpensTheFirstsPage) {
  const std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  {
    std::ofstream opener(bin + "/xdg-open");
    opener << "#!/bin/sh\necho \"$1\" > '" << dir_ << "/opened'\n";
  }
  fs::permissions(bin + "/xdg-open", fs::perms(0755));
  platform::ProcessSpec spec;
  spec.program = DESKTOP_BIN;
  spec.args = {"--port", std::to_string(desktop_.port())};
  spec.env = DesktopEnv(dir_, bin);
  auto second = platform::RunAndCapture(spec, std::chrono::seconds(60));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->status.code, 1) << second->out << second->err;
  std::string opened;
  for (int i = 0; i < 500 && opened.empty(); ++i) {
    opened = e2e::ReadFile(dir_ + "/opened");
    if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(opened, "http://127.0.0.1:" + std::to_string(desktop_.port()) + "/?key=" + desktop_.key() + "\n");
  // The first one still serves.
  auto r = desktop_.Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
