// The fixture of the executor's end-to-end tests: the fake-gateway program
// with its admin routes, and the vantrel program (the scripted-turn build,
// or the real one) run once or in the background against it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/direct_start.h"
#include "platform/file.h"
#include "platform/process_signal.h"
#include "run_vantrel.h"

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kWs = "ws-exec-e2e";
constexpr const char* kToken = "tok-exec-e2e";
constexpr const char* kAdmin = "admin-e2e";

// The turns a stand-in Runtime recorded in `record` (VT_FAKE_RECORD), not
// its probes: one JSON object each, in order.
inline std::vector<Json> RecordedRuns(const std::string& record) {
  std::vector<Json> out;
  std::istringstream in(ReadFile(record));
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j["prompt"].is_string()) out.push_back(j);
  }
  return out;
}

class ExecutorFixture : public ::testing::Test {
 protected:
  // The program under test: the scripted-turn build unless a test sets another.
  std::string program_ = VANTREL_SCRIPTED_BIN;
  // Extra assignments ("NAME=value ...") for the program's environment.
  std::string extra_env_;
  // Words that start the program in RunOnce: a command that ends by running
  // its arguments (mounts or limits in place for the program); empty: none.
  std::string wrap_;
  void SetUp() override {
    auto made = platform::MakeTempDir("/tmp", "vt-e2e-exec-");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    fs::create_directories(dir_ + "/proj");
    StartGateway(0);
  }
  void TearDown() override {
    StopProgram();
    StopGateway();
    fs::remove_all(dir_);
  }

  void StartGateway(int port) {
    platform::ProcessSpec spec;
    spec.program = FAKE_GATEWAY_BIN;
    spec.args = {"--port",  std::to_string(port), "--state", dir_ + "/gw-state.json", "--admin-token", kAdmin,
                 "--workspace", std::string(kWs) + ":" + token_};
    spec.in = platform::Stdio::Inherit();
    spec.out = platform::Stdio::Pipe();
    spec.err = platform::Stdio::Inherit();
    auto started = platform::StartDirect(spec);
    ASSERT_TRUE(started.ok()) << started.error().message();
    gw_ = std::move(*started);
    gw_pid_ = gw_->pid();
    gw_out_ = gw_->TakeStdout();
    auto line = platform::ReadLine(*gw_out_);
    ASSERT_TRUE(line.ok()) << line.error().message();
    auto at = line->find("http://");
    ASSERT_NE(at, std::string::npos) << *line;
    api_ = line->substr(at);
    port_ = std::stoi(api_.substr(api_.rfind(':') + 1));
  }
  void StopGateway() {
    if (gw_) {
      (void)platform::SignalProcess(gw_->pid(), platform::ProcessSignal::kTerminate);
      (void)gw_->Wait();
      gw_.reset();
      gw_pid_ = -1;
    }
    gw_out_.reset();
  }

  // --- the fake's admin routes ---
  Json Admin(const std::string& method, const std::string& path, const Json& body = Json()) {
    httplib::Client c("127.0.0.1", port_);
    // A generous budget: the fake answers at once, but sanitizer builds on
    // a loaded machine can take seconds over a large task.
    c.set_read_timeout(60, 0);
    httplib::Headers h = {{"X-Fake-Admin", kAdmin}};
    httplib::Result r = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
    if (!r) return Json::object();
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }
  std::string Seed(const std::string& text) {
    Json r = Admin("POST", std::string("/__fake/workspaces/") + kWs + "/tasks", Json{{"text", text}});
    return r.value("id", std::string());
  }
  Json Task(const std::string& id) { return Admin("GET", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id); }
  Json Log(const std::string& id) {
    return Admin("GET", std::string("/__fake/workspaces/") + kWs + "/tasks/" + id + "/log");
  }
  // The phone grants this device the tiers on the workspace.
  void Grant(const std::vector<std::string>& tiers) {
    Admin("POST", std::string("/__fake/workspaces/") + kWs + "/grants", Json{{"device", "cli-e2e"}, {"tiers", tiers}});
  }
  // Runs `run` while a second thread plays the user: once task `id` files
  // a permission card, it calls `answer` (grants, refuses, …).
  template <class Answer, class Run>
  auto AnsweringTheFirstCard(const std::string& id, Answer answer, Run run) {
    std::atomic<bool> settled{false};
    std::thread user([&] {
      for (int i = 0; i < 1200 && !settled; ++i) {
        if (!Log(id).value("permission_requests", Json::array()).empty()) {
          answer();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    auto out = run();
    settled = true;  // ends the user's thread if no card came
    user.join();
    return out;
  }
  // As above, granting this device `tiers` on the workspace.
  template <class Run>
  auto ApprovingTheFirstCard(const std::string& id, const std::vector<std::string>& tiers, Run run) {
    return AnsweringTheFirstCard(id, [&] { Grant(tiers); }, run);
  }
  void Script(const std::string& method, const std::string& path, const Json& answers) {
    Admin("POST", "/__fake/scripts", Json{{"method", method}, {"path", path}, {"answers", answers}});
  }
  void ClearScripts() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.Delete("/__fake/scripts", httplib::Headers{{"X-Fake-Admin", kAdmin}});
  }
  std::vector<Json> Requests() {
    std::vector<Json> out;
    for (auto& r : Admin("GET", "/__fake/requests").value("requests", Json::array())) out.push_back(r);
    return out;
  }
  std::string Status(const std::string& id) { return Task(id).value("status", std::string("?")); }

  // --- the program ---
  std::string Env() const {
    return "MARROWBAY_API=" + api_ + " MARROWBAY_WS=" + kWs + " MARROWBAY_TOKEN=" + token_ + " MARROWBAY_PATH=" +
           dir_ + "/proj MARROWBAY_DEVICE=cli-e2e MARROWBAY_RUNTIME=claude " + extra_env_;
  }
  // Runs `vantrel-scripted run <args>` to its end.
  e2e::Outcome RunOnce(const std::string& args) {
    const std::string cmd = wrap_ + " " + e2e::EmptyEnvCommand(dir_) + Env() + " " + program_ + " run " + args + " >" + dir_ + "/out 2>" + dir_ +
                            "/err";
    e2e::Outcome o;
    o.code = e2e::RunShell(cmd);
    o.out = e2e::ReadFile(dir_ + "/out");
    o.err = e2e::ReadFile(dir_ + "/err");
    return o;
  }
  // Starts `vantrel-scripted run <args>` in the background, in a process
  // group of its own.
  void StartProgram(const std::string& args) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec " + e2e::EmptyEnvCommand(dir_) + Env() + " " + program_ + " run " + args + " >" + dir_ + "/out 2>" + dir_ + "/err"};
    spec.in = spec.out = spec.err = platform::Stdio::Inherit();
    auto started = platform::StartDirect(spec, platform::DirectOptions{.own_group = true});
    ASSERT_TRUE(started.ok()) << started.error().message();
    prog_ = std::move(*started);
    prog_pid_ = prog_->pid();
  }
  // The program's exit code once it ended within `limit` (-1 when ended by
  // a signal); none while it runs. Reaps it.
  std::optional<int> ProgramEnded(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    if (!prog_) return -1;
    auto st = prog_->WaitFor(limit);
    if (!st.ok()) return -1;
    if (!st->has_value()) return std::nullopt;
    return (*st)->code;
  }
  // Sends SIGTERM and waits at most `limit` for the exit; the exit code.
  int StopProgram(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (!prog_) return -1;
    (void)platform::SignalProcess(prog_->pid(), platform::ProcessSignal::kTerminate);
    std::optional<int> code = ProgramEnded(limit);
    if (!code) {
      ADD_FAILURE() << "the executor did not stop within " << limit.count() << " s";
      (void)platform::SignalProcess(prog_->pid(), platform::ProcessSignal::kKill);
      auto st = prog_->Wait();
      code = st.ok() ? st->code : -1;
    }
    prog_.reset();
    prog_pid_ = -1;
    return *code;
  }
  std::string Out() { return e2e::ReadFile(dir_ + "/out"); }

  // Waits until `cond` holds (at most `limit`).
  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
  }

  // The position of the first request matching method and path suffix (and
  // the body text, when given) in the request log; -1 when none.
  long FirstRequest(const std::vector<Json>& log, const std::string& method, const std::string& suffix,
                    const std::string& body_has = "") {
    for (std::size_t i = 0; i < log.size(); ++i) {
      std::string path = log[i].value("path", "");
      if (log[i].value("method", "") == method && path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          log[i].value("body", "").find(body_has) != std::string::npos) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  std::string dir_, api_;
  // The workspace token the gateway takes (set before SetUp to change it).
  std::string token_ = kToken;
  int port_ = 0;
  platform::Pid gw_pid_ = -1, prog_pid_ = -1;
  std::unique_ptr<platform::DirectProcess> gw_, prog_;
  std::unique_ptr<platform::PipeEnd> gw_out_;
};

}  // namespace e2e
