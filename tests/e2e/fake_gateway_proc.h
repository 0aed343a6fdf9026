// The fake-gateway program, started for an end-to-end test: its address, and
// its admin routes for scripting the next answers.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/direct_start.h"
#include "platform/process_signal.h"

namespace e2e {

class FakeGatewayProc {
 public:
  static constexpr const char* kAdmin = "e2e-admin-token";

  // Starts the program with one workspace; false when it did not come up.
  bool Start(const std::string& ws, const std::string& token) {
    std::string bin = Binary();
    if (!std::filesystem::exists(bin)) return false;
    platform::ProcessSpec spec;
    spec.program = bin;
    spec.args = {"--workspace", ws + ":" + token, "--admin-token", kAdmin};
    spec.in = platform::Stdio::Inherit();
    spec.out = platform::Stdio::Pipe();
    spec.err = platform::Stdio::Inherit();
    auto started = platform::StartDirect(spec);
    if (!started.ok()) return false;
    proc_ = std::move(*started);
    out_ = proc_->TakeStdout();  // kept open so the fake never writes into a closed pipe
    auto line = platform::ReadLine(*out_);
    if (!line.ok()) return false;
    auto at = line->find("http://");
    if (at == std::string::npos) return false;
    api_ = line->substr(at);
    port_ = std::stoi(api_.substr(api_.rfind(':') + 1));
    return true;
  }

  ~FakeGatewayProc() {
    if (proc_) {
      (void)platform::SignalProcess(proc_->pid(), platform::ProcessSignal::kTerminate);
      (void)proc_->Wait();
    }
  }

  const std::string& api() const { return api_; }

  // Scripts the next answer of `method` and `path` (the fake's pattern
  // form): `answer_json` is one answer object, e.g.
  // {"status":200,"body":"..."}. True when the fake took it.
  bool Script(const std::string& method, const std::string& path, const std::string& answer_json) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);
    std::string body = "{\"method\":\"" + method + "\",\"path\":\"" + path + "\",\"answers\":[" + answer_json + "]}";
    auto res = c.Post("/__fake/scripts", {{"X-Fake-Admin", kAdmin}}, body, "application/json");
    return res && res->status == 200;
  }

 private:
  // The fake gateway sits in the same build tree as the program.
  static std::string Binary() {
    return (std::filesystem::path(VANTREL_BIN).parent_path().parent_path().parent_path() / "tests" / "fakes" /
            "gateway" / "fake-gateway")
        .string();
  }

  std::unique_ptr<platform::DirectProcess> proc_;
  std::unique_ptr<platform::PipeEnd> out_;
  std::string api_;
  int port_ = 0;
};

}  // namespace e2e
