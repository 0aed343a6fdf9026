// Shared pieces of the console's tests: a temporary folder, a stand-in
// `vantrel` written as a shell script, and a console served in-process on a
// free loopback port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/build_info.h"
#include "desktop/assets.h"
#include "desktop/console.h"
#include "desktop/console_server.h"
#include "tests/support/os_helpers.h"

namespace desktop::testing {

class TempDir {
 public:
  TempDir() : path_(vt_test::MakeTempFolder("vt-desktop-")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A `vantrel` in `dir` that appends its arguments, one run a line, to
// dir/calls and then runs `body` (shell text; "$*" holds the arguments).
inline void WriteFakeVantrel(const std::string& dir, const std::string& body) {
  const std::string path = dir + "/vantrel";
  WriteText(path, "#!/bin/sh\necho \"$*\" >> '" + dir + "/calls'\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// A bridge that looks for the program in `dir` only.
inline Bridge BridgeIn(const std::string& dir) {
  BridgeOptions o;
  o.own_dir = dir;
  o.path_list = "";
  return Bridge(o);
}

// A console over `dir`: the program is looked for in `dir`, the
// configuration root is dir/state.
inline ConsoleOptions OptionsFor(const std::string& dir) {
  ConsoleOptions o;
  o.stamps = {"1.0.2", "202612140000", "5eedc0de0001"};
  o.assets = EmbeddedAssets();
  o.bridge.own_dir = dir;
  o.bridge.path_list = "";
  o.run.roots = {dir + "/state", dir + "/state-protected"};
  o.run.home = dir + "/home";
  o.run.own_exe = dir + "/marrowbay-desktop";
  o.run.desktop_commit = o.stamps.commit;
  o.language = {o.run.roots.config_root, dir + "/home", ""};
  return o;
}

// The console served on a free port until the value goes.
class Served {
 public:
  explicit Served(ConsoleOptions options)
      : console_(std::make_unique<Console>(std::move(options))),
        server_(std::make_unique<ConsoleServer>(console_->Routes(), ConsoleKey(kKey))) {
    ok_ = !server_->Bind(0);
    if (ok_) thread_ = std::thread([this] { server_->Serve(); });
    // Serving has begun once a request is answered.
    for (int i = 0; ok_ && i < 500; ++i) {
      if (Client().Get("/api/version")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Served() {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return server_->port(); }
  Console& console() { return *console_; }
  // A client whose Host header names the server and whose cookie carries
  // the key, as the page's requests do.
  httplib::Client Client() const {
    httplib::Client c = Stranger();
    c.set_default_headers({{"Cookie", Cookie()}});
    return c;
  }
  // A client without the key.
  httplib::Client Stranger() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(120, 0);
    return c;
  }
  std::string Cookie() const { return "marrowbay_console_" + std::to_string(server_->port()) + "=" + kKey; }
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::unique_ptr<Console> console_;
  std::unique_ptr<ConsoleServer> server_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace desktop::testing
