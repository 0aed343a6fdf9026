// The fake-gateway program of the tests as a benchmark's child, with its
// admin routes; and a small git project to work in.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "child_proc.h"

namespace bench {

class FakeGatewayProc {
 public:
  using Json = nlohmann::json;

  // One workspace `ws` with `token`; the admin routes take `admin`.
  FakeGatewayProc(std::string admin, std::string ws, const std::string& token) : admin_(std::move(admin)), ws_(ws) {
    p_ = Spawn({FAKE_GATEWAY_BIN, "--admin-token", admin_, "--workspace", ws + ":" + token}, {"PATH=/usr/bin:/bin"},
               true);
    std::string l = ReadLine(p_);
    if (l.find("http://") == std::string::npos) std::abort();
    api_ = l.substr(l.find("http://"));
    while (!api_.empty() && (api_.back() == '\n' || api_.back() == '\r')) api_.pop_back();
    port_ = std::stoi(api_.substr(api_.rfind(':') + 1));
  }
  ~FakeGatewayProc() { Stop(p_); }
  FakeGatewayProc(const FakeGatewayProc&) = delete;
  FakeGatewayProc& operator=(const FakeGatewayProc&) = delete;

  const std::string& api() const { return api_; }

  // An admin route's answer; an empty object when it did not answer JSON.
  Json Admin(const std::string& method, const std::string& path, const Json& body = Json()) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    httplib::Headers h = {{"X-Fake-Admin", admin_}};
    auto r = method == "GET"      ? c.Get(path, h)
             : method == "DELETE" ? c.Delete(path, h)
                                  : c.Post(path, h, body.dump(), "application/json");
    if (!r) return Json::object();
    Json j = Json::parse(r->body, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }
  // "/__fake/workspaces/<ws>" + rest.
  std::string Ws(const std::string& rest) const { return "/__fake/workspaces/" + ws_ + rest; }
  // Seeds a task record; its id.
  std::string Seed(const Json& record) { return Admin("POST", Ws("/tasks"), record).value("id", ""); }
  std::string Status(const std::string& id) { return Admin("GET", Ws("/tasks/" + id)).value("status", ""); }
  std::size_t RequestCount() { return Admin("GET", "/__fake/requests").value("requests", Json::array()).size(); }

 private:
  std::string admin_, ws_;
  Proc p_;
  std::string api_;
  int port_ = 0;
};

// A git project of `n` small files in folders of `per_folder`, committed.
inline bool MakeGitProject(const std::string& root, int n, int per_folder) {
  namespace fs = std::filesystem;
  for (int i = 0; i < n; ++i) {
    const fs::path dir = fs::path(root) / ("pkg" + std::to_string(i / per_folder));
    if (i % per_folder == 0) fs::create_directories(dir);
    std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  const std::string git = "git -C '" + root + "' -c user.name=bench -c user.email=bench@example.invalid ";
  return std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm first").c_str()) == 0;
}

}  // namespace bench
