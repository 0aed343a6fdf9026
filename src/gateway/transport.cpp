/*
 * Checks a request, runs it on a pooled libcurl handle and turns the outcome into a response or an
 * error with a kind. Send refuses cancelled, unsendable and out-of-time requests before it takes a
 * handle, and gives the handle back before it judges the result. During the transfer libcurl calls
 * WriteBody and Progress, which share one Sink on Send's stack and abort the exchange when a limit
 * is hit. Size cuts and stalls are noted in the Sink, and Send reads them together with the curl
 * code, which alone does not tell which limit ended the transfer.
 */
#include "gateway/transport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "base/curl_library.h"
#include "base/duration.h"
#include "base/quote.h"
#include "gateway/http_error.h"

namespace gateway {

namespace {

// One flag for the whole process: however many Transports are built, on whatever threads,
// libcurl's global set-up runs once.
std::once_flag g_curl_once;

using SteadyClock = std::chrono::steady_clock;

// When the last byte of the exchange moved, and how long it may stand still.
struct StallWatch {
  std::chrono::milliseconds limit{0};  // zero: not watched
  curl_off_t moved = 0;                // bytes sent and received so far
  // Counts from construction, so a connection attempt that moves no byte uses up the limit too.
  SteadyClock::time_point last_move = SteadyClock::now();
  bool stalled = false;

  // Notes the transfer's byte counts; true once it stood still past the limit.
  bool Stalled(curl_off_t now_moved) {
    if (limit.count() <= 0) return false;
    SteadyClock::time_point now = SteadyClock::now();
    if (now_moved != moved) {
      moved = now_moved;
      last_move = now;
      return false;
    }
    // With a limit of 30 s and the last byte at 10 s, a call at 39 s gives false and one at 40 s
    // gives true. It is judged only when libcurl calls Progress, so the abort can come a little
    // late.
    stalled = now - last_move >= limit;
    return stalled;
  }
};

// Owns nothing: body, cancel and handle must outlive the transfer. Send fills the first five
// fields by position, so their order matters.
struct Sink {
  std::string* body;
  std::size_t max_body;
  bool too_large = false;
  const platform::CancelToken* cancel;
  CURL* handle = nullptr;
  bool error_cut = false;  // a non-2xx body cut at kErrorBodyCap
  StallWatch stall{};
};

// A body of announced length is read into one buffer of that size (within
// the cap), not grown piece by piece: blobs come in whole at the speed of
// the copy from the socket.
void ReserveAnnounced(Sink* sink) {
  // The length is only the server's claim, so at most 64 MiB is set aside up front; a longer body
  // grows as it arrives.
  constexpr curl_off_t kMostReserved = curl_off_t{64} << 20;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced <= 0) {
    return;
  }
  if (sink->max_body != 0) announced = std::min<curl_off_t>(announced, static_cast<curl_off_t>(sink->max_body));
  sink->body->reserve(static_cast<std::size_t>(std::min(announced, kMostReserved)));
}

size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && (status < 200 || status > 299)) {
    // An error answer is read for its first words only.
    if (sink->body->size() + n > kErrorBodyCap) {
      // Fills the body exactly up to the cap: with 10 bytes of room, a 25-byte piece leaves its
      // first 10. The subtraction cannot wrap, because earlier pieces passed the check above.
      sink->body->append(data, kErrorBodyCap - sink->body->size());
      sink->error_cut = true;
      return 0;  // aborts the transfer
    }
  } else if (sink->max_body != 0 && sink->body->size() + n > sink->max_body) {
    // The piece that would cross the cap is dropped whole. With max_body 20000 and pieces of 16384
    // bytes, the second is refused and 16384 bytes stay.
    sink->too_large = true;
    return 0;  // aborts the transfer
  } else if (sink->body->empty()) {
    ReserveAnnounced(sink);
  }
  sink->body->append(data, n);
  return n;
}

// Why an address cannot be sent at all; empty when it can.
std::string UnsendableUrl(const std::string& url) {
  // Walks the whole string, past an embedded NUL, where c_str() would end for libcurl. The
  // unsigned type keeps UTF-8 bytes from comparing as negative and being taken for control
  // characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return "地址里有控制字符（换行、NUL 之类）";
  }
  CURLU* u = curl_url();
  if (u == nullptr) return {};
  std::string why;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    why = "这不是一个合法的网址";
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      std::string sc = scheme;
      if (sc != "http" && sc != "https") why = "网关地址只能是 http:// 或 https://，这里是 " + sc + "://";
      curl_free(scheme);
    }
    char* port = nullptr;
    // With no flags the call fails when the address names no port, so the range check is then
    // skipped.
    if (why.empty() && curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
      long p = std::strtol(port, nullptr, 10);
      if (p < 1 || p > 65535) why = std::string("端口 ") + port + " 不在 1 到 65535 之间";
      curl_free(port);
    }
  }
  curl_url_cleanup(u);
  return why;
}

// Failures of the request itself, not of the network: trying again cannot help.
bool RequestFault(CURLcode rc) {
  return rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT || rc == CURLE_NOT_BUILT_IN ||
         rc == CURLE_BAD_FUNCTION_ARGUMENT || rc == CURLE_TOO_MANY_REDIRECTS;
}

// A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK. Both directions are
// added up, so a long upload counts as movement while nothing has come back yet.
int Progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->cancel != nullptr && sink->cancel->Cancelled()) return 1;
  return sink->stall.Stalled(dlnow + ulnow) ? 1 : 0;
}

// Turns "POST" into "Post" for the error text only; the request itself is sent with the method as
// given.
std::string GoMethod(const std::string& m) {
  if (m.empty()) return m;
  std::string out = m.substr(0, 1);
  for (std::size_t i = 1; i < m.size(); ++i) out += static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return out;
}

}  // namespace

// The mutex guards only the idle list. A handle that was taken out belongs to one Send until it is
// given back, since libcurl forbids using it on two threads at once. The destructor frees idle
// handles only, so no Send may still be running then.
struct Transport::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  std::atomic<long> connects{0};
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Clears the previous exchange's options, such as a custom method or a forced new
        // connection, which would otherwise carry over.
        curl_easy_reset(h);  // keeps the handle's live connections
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard<std::mutex> l(mu);
    idle.push_back(h);
  }
};

Transport::Transport() : pool_(std::make_unique<Pool>()) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Defaulted here because unique_ptr needs the complete Pool to delete it, and the header only
// declares it.
Transport::~Transport() = default;

long Transport::ConnectsSoFar() const { return pool_->connects.load(); }

base::Result<HttpResponse> Transport::Send(const HttpRequest& req, bool partial_ok) {
  std::string prefix = GoMethod(req.method) + " \"" + base::NeutralizeControls(req.url) + "\": ";
  if (req.cancel != nullptr && req.cancel->Cancelled()) return req.cancel->Err();
  if (std::string why = UnsendableUrl(req.url); !why.empty()) {
    return base::Error::New(prefix + why, std::string(kBadRequestKind));
  }
  // Must be caught here: libcurl reads a time-out of 0 as no time-out at all.
  if (req.timeout.count() <= 0) {
    return base::Error::New(prefix + "context deadline exceeded",
                            std::string(req.timeout_is_deadline ? kDeadlineKind : kTransportKind));
  }
  CURL* h = pool_->Take();
  if (h == nullptr) {
    // Without libcurl no request can be sent: trying again cannot help.
    std::string why = base::CurlUnavailable();
    if (!why.empty()) return base::Error::New(prefix + why, std::string(kBadRequestKind));
    return base::Error::New(prefix + "cannot start an HTTP exchange", std::string(kTransportKind));
  }

  HttpResponse resp;
  Sink sink{&resp.body, req.max_body, false, req.cancel, h};
  sink.stall.limit = req.stall_limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    // A line ending right after the colon would tell libcurl to leave the header out instead of
    // sending it empty.
    if (v.empty()) line = k + ";";  // curl's form of a header with an empty value
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" pause before bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Without this libcurl never calls Progress, and neither cancellation nor the stall limit would
  // take effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (req.fresh_connection) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.has_body) {
    // The explicit size lets the body hold NUL bytes. libcurl does not copy the data, so req.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method == "POST") {
    // A POST without data set would make libcurl read its body from the read callback, by default
    // stdin.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  pool_->connects += connects;
  curl_slist_free_all(headers);
  // Comes after the last read from the handle: once it is in the pool, another thread may take and
  // reset it.
  pool_->Give(h);

  // Stands before the check of rc, because the deliberate cut makes libcurl report a write error
  // although a usable error answer is there.
  if (sink.error_cut && status != 0) {
    resp.status = static_cast<int>(status);
    return resp;
  }
  if (sink.too_large && req.cap_truncates && status != 0) {
    resp.status = static_cast<int>(status);
    return resp;
  }
  if (sink.too_large) {
    return base::Error::New(prefix + "答复超过 " + std::to_string(req.max_body) + " 字节的上限，已放弃",
                            std::string(kTooLargeKind));
  }
  // The curl code is tested too, so a token cancelled just after the transfer finished does not
  // throw away a complete answer.
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancel != nullptr && req.cancel->Cancelled()) {
    return req.cancel->Err();
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && sink.stall.stalled) {
    return base::Error::New(prefix + "连续 " + base::FormatDuration(req.stall_limit) + " 没有收到任何数据，已放弃",
                            std::string(kDeadlineKind));
  }
  if (rc != CURLE_OK) {
    // Status and headers arrived but the body broke off: what was read stands.
    bool body_phase = status != 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                                      rc == CURLE_GOT_NOTHING || rc == CURLE_OPERATION_TIMEDOUT);
    // If 1000 bytes were announced and the connection closes after 400, the caller gets the status
    // with those 400 bytes and no sign of the break. A time-out is an error even with partial_ok.
    if (partial_ok && body_phase && rc != CURLE_OPERATION_TIMEDOUT) {
      resp.status = static_cast<int>(status);
      return resp;
    }
    std::string why = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT && req.timeout_is_deadline) {
      return base::Error::New(prefix + "context deadline exceeded", std::string(kDeadlineKind));
    }
    if (RequestFault(rc)) return base::Error::New(prefix + why, std::string(kBadRequestKind));
    return base::Error::New(prefix + why, std::string(kTransportKind));
  }
  // A 404 or 500 is a result here as well; judging the status is left to the caller.
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace gateway
