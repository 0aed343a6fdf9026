// One HTTP exchange over libcurl. Easy handles are pooled so that each
// client reuses its connections across calls and threads; redirects are
// followed only over http(s), and credentials are never sent to another host.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/cancel.h"

namespace gateway {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::string body;
  // Whole exchange (connect, send, headers and body). Zero or less: an
  // already spent budget (the exchange is not started).
  std::chrono::milliseconds timeout{60000};
  // Error kind for a time-out: the budget's ("deadline") or the transport's.
  bool timeout_is_deadline = false;
  // Zero: none. Otherwise the exchange fails (kind "deadline") once this long
  // passes without a byte sent or received, whatever `timeout` leaves.
  std::chrono::milliseconds stall_limit{0};
  const platform::CancelToken* cancel = nullptr;
  std::size_t max_body = 0;  // 0: no cap
  // Past max_body: stop reading and keep the status and what was read,
  // instead of failing.
  bool cap_truncates = false;
  // libcurl sends a request once more, by itself, on a new connection when
  // the kept-alive connection it used broke before any answer arrived; the
  // server may have acted on the first copy by then. A request that must
  // not arrive twice goes out on a connection of its own, which libcurl
  // never repeats: a lost answer is then a transport error for the caller.
  bool fresh_connection = false;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request. Transport failures come back as errors of kind
  // "transport" ("deadline" for a spent budget, "canceled" on cancellation)
  // whose text reads `Get "<url>": <reason>`. A body longer than max_body
  // gives an error of kind "body_too_large". A failure while reading the
  // body after the status arrived keeps what was read when `partial_ok`.
  base::Result<HttpResponse> Send(const HttpRequest& req, bool partial_ok = true);

  // Number of connections opened so far (for measuring reuse).
  long ConnectsSoFar() const;

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace gateway
