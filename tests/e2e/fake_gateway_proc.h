// The fake-gateway program, started for an end-to-end test: its address, and
// its admin routes for scripting the next answers.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace e2e {

class FakeGatewayProc {
 public:
  static constexpr const char* kAdmin = "e2e-admin-token";

  // Starts the program with one workspace; false when it did not come up.
  bool Start(const std::string& ws, const std::string& token) {
    std::string bin = Binary();
    if (!std::filesystem::exists(bin)) return false;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::string w = ws + ":" + token;
      ::execl(bin.c_str(), bin.c_str(), "--workspace", w.c_str(), "--admin-token", kAdmin,
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");  // kept open so the fake never writes into a closed pipe
    char line[256] = {};
    if (::fgets(line, sizeof line, out_) == nullptr) return false;
    std::string l(line);
    auto at = l.find("http://");
    if (at == std::string::npos) return false;
    api_ = l.substr(at);
    while (!api_.empty() && (api_.back() == '\n' || api_.back() == '\r')) api_.pop_back();
    port_ = std::stoi(api_.substr(api_.rfind(':') + 1));
    return true;
  }

  ~FakeGatewayProc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) ::fclose(out_);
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

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string api_;
  int port_ = 0;
};

}  // namespace e2e
