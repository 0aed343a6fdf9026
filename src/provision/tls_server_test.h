// A local HTTPS server for download tests: a certificate authority made for
// the test, a server certificate for 127.0.0.1 signed by it, and routes the
// test fills in.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "provision/test_util.h"

namespace provision::testing {

// Runs an HTTPS server on a free local port for as long as the object lives. The constructor makes
// the certificates with the openssl program, binds, starts the listening thread and returns once
// the server is running. A test checks ok() first, adds its routes through srv(), and gives the
// client url() and the authority file from ca(). If the certificates cannot be made there is no
// server object, so srv() must not be used then.
class TlsServer {
 public:
  TlsServer() {
    const std::string d = dir_.path();
    // Makes the authority, then a server key and request, then signs the request. The address goes
    // into subjectAltName because clients match an IP address there. The "&&" chain stops at the
    // first failure, so the exit status covers all the steps.
    const std::string script =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=vt-test-ca >/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=127.0.0.1 >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' >ext && openssl x509 -req "
        "-in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext >/dev/null 2>&1";
    ok_ = std::system(script.c_str()) == 0;
    if (!ok_) return;
    srv_ = std::make_unique<httplib::SSLServer>((d + "/srv.pem").c_str(), (d + "/srv.key").c_str());
    srv_->set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    // Binding happens before the thread starts, so the port is known to url() by the time the
    // constructor returns.
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~TlsServer() {
    // Stopping makes listen_after_bind return; joining first would wait forever.
    if (srv_) srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_ && port_ > 0; }
  httplib::SSLServer& srv() { return *srv_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string ca() const { return dir_.path() + "/ca.pem"; }
  int requests() const { return requests_; }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> srv_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the server's threads add to it while the test reads it.
  std::atomic<int> requests_{0};
};

}  // namespace provision::testing
