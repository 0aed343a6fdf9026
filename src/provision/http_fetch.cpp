// The toolchain download client: libcurl, https only, one request a call,
// the body streamed into the sink as it arrives.
#include <curl/curl.h>

#include <mutex>

#include "base/curl_library.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "provision/toolchain_install.h"

namespace provision {
namespace {

// Statuses such as 304 are left out, since they name no new address to go to.
bool RedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one request, shared by the curl callbacks and FetchOnce. It lives on FetchOnce's
// stack, so its pointers are good only until that call returns. A callback can only tell curl to
// stop; it leaves the reason in err for FetchOnce to return.
struct Transfer {
  CURL* curl = nullptr;
  FetchSink* sink = nullptr;
  const platform::CancelToken* ctx = nullptr;
  // Turns true when the first bytes of an accepted body arrive. It stays false for an empty body
  // and for a refused status, and FetchOnce tells those apart by the status.
  bool begun = false;
  long status = 0;
  int64_t from = 0;           // the offset asked for (a range request when above 0)
  std::string content_range;  // of the latest answer
  // Stays -1 when the server gives no length, which turns the length checks off. For a 206 it is
  // the length of the rest, not of the whole file.
  curl_off_t announced = -1;
  curl_off_t received = 0;
  base::Error err;  // set by a callback that stopped the transfer
  const std::function<void(int64_t, int64_t)>* progress = nullptr;
  bool redirecting = false;  // a redirect answer's body is dropped
};

// The first offset of a Content-Range value "bytes A-B/T"; -1 when it does
// not read.
int64_t RangeStart(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (!v.starts_with("bytes ")) return -1;
  v.remove_prefix(6);
  int64_t start = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && start < (int64_t(1) << 56); ++i) start = start * 10 + (v[i] - '0');
  return i > 0 && i < v.size() && v[i] == '-' ? start : -1;
}

// curl hands over one whole header line a call, without a terminating zero, so the length must
// come from the arguments. Returning anything but the full length would abort the transfer.
size_t OnHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(ptr, size * n);
  if (line.starts_with("HTTP/")) t->content_range.clear();  // a new answer (after a redirect)
  constexpr std::string_view kName = "content-range:";
  if (line.size() > kName.size() && base::EqualFold(line.substr(0, kName.size()), kName)) {
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    t->content_range = std::string(line);
  }
  return size * n;
}

// A 206 is accepted only when a range was asked for; as an answer to a plain request it counts as
// an error.
bool BodyStatus(const Transfer& t) { return t.status == 200 || (t.status == 206 && t.from > 0); }

// The answer's body is about to arrive: a whole body (200) rewinds a sink
// that held a part; the rest (206) must start where it was asked to.
base::Error BeginBody(Transfer* t) {
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t->announced);
  if (t->status == 206) {
    // A 206 without a readable Content-Range gives -1 here and is refused too, because appending
    // bytes from an unknown offset would corrupt the file.
    const int64_t start = RangeStart(t->content_range);
    if (start != t->from) {
      return base::Error::New("续传要的是第 " + std::to_string(t->from) + " 字节起，对方回的范围是 " +
                              base::Quote(t->content_range) + " —— 对不上，不拼");
    }
  } else if (t->from > 0) {
    if (auto e = t->sink->Rewind()) return e;
  }
  return t->sink->Begin(t->announced);
}

size_t OnData(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->begun) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    // Returning 0 makes curl stop with a write error, which FetchOnce recognises by begun being
    // false and turns into an HTTP error. A redirect's body is swallowed instead, so that the
    // request ends normally and its target can be read.
    if (!BodyStatus(*t)) return t->redirecting && RedirectStatus(t->status) ? len : 0;  // reported after
    t->begun = true;
    if (auto e = BeginBody(t)) {
      t->err = e;
      return 0;
    }
  }
  t->received += static_cast<curl_off_t>(len);
  // Checked before the write, so the chunk that goes over the announced length does not reach the
  // sink.
  if (t->announced >= 0 && t->received > t->announced) {
    t->err = base::Error::New("收到的字节比对方宣布的 " + std::to_string(t->announced) + " 字节多");
    return 0;
  }
  if (auto e = t->sink->Write(std::string_view(ptr, len))) {
    t->err = e;
    return 0;
  }
  return len;
}

// curl also calls this while no data flows, so a cancel takes effect during a stalled transfer; a
// result other than 0 aborts it. curl counts only the bytes of this request, so a 206 adds the
// part already held: from 1000, with 500 of 4000 received, reports 1500 of 5000. An unknown total
// is reported as 0.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->progress && t->begun) {
    const int64_t held = t->status == 206 ? t->from : 0;
    (*t->progress)(static_cast<int64_t>(now) + held, total > 0 ? static_cast<int64_t>(total) + held : 0);
  }
  return t->ctx->Cancelled() ? 1 : 0;
}

// The host (with its port) of an address; empty when it does not parse.
std::string FetchHostOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string host;
  char* h = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) host += std::string(":") + port;
  }
  curl_free(h);
  curl_free(port);
  curl_url_cleanup(u);
  return host;
}

base::Error FetchOnce(const FetchPolicy& policy, const platform::CancelToken& ctx, const std::string& url,
                      FetchSink& sink, std::string* redirect);

}  // namespace

ArtifactFetcher MakeHttpArtifactFetcher(std::string caFile) {
  FetchPolicy p;
  p.caFile = std::move(caFile);
  return MakeHttpArtifactFetcher(std::move(p));
}

ArtifactFetcher MakeHttpArtifactFetcher(FetchPolicy policy) {
  // curl's global setup should run once per process before any handle is made; the flag covers
  // several fetchers being made at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The policy is copied into the closure because the fetcher outlives this call, and each
  // Transfer points at the progress function inside that copy.
  auto follow = [policy](const platform::CancelToken& ctx, const std::string& first, FetchSink& sink) -> base::Error {
    if (!policy.sameHostOnly) return FetchOnce(policy, ctx, first, sink, nullptr);
    // Redirects are followed one at a time, each checked against the host
    // the first address names.
    const std::string host = FetchHostOf(first);
    std::string url = first;
    // Hops 0 to 10 make eleven requests, thus at most ten redirects, the same number curl is
    // allowed when it follows them itself.
    for (int hop = 0; hop <= 10; ++hop) {
      std::string next;
      if (auto e = FetchOnce(policy, ctx, url, sink, &next)) return e;
      if (next.empty()) return {};
      if (next.rfind("https://", 0) != 0 || FetchHostOf(next) != host) {
        return base::Error::New("下载 " + first + " 被重定向到 " + next + " —— 只认清单点名的那台主机（" + host + "），不跟去别处",
                                "redirect");
      }
      url = next;
    }
    return base::Error::New("下载 " + first + " 重定向次数太多", "redirect");
  };
  return [follow](const platform::CancelToken& ctx, const std::string& first, FetchSink& sink) -> base::Error {
    if (first.rfind("https://", 0) != 0) return base::Error::New("只从 https 地址下载：" + first);
    base::Error e = follow(ctx, first, sink);
    // The held part no longer fits what the server has (416): start over.
    if (e && e.kind() == "range" && sink.Held() > 0) {
      if (auto r = sink.Rewind()) return r;
      // Tried again just once; whatever the second run returns is final.
      e = follow(ctx, first, sink);
    }
    return e;
  };
}

namespace {

// With a null redirect, curl follows redirects itself. Otherwise one request is made, and a
// redirect's target is put into the string and no error returned, so the caller must look at the
// string before taking success as a finished download.
base::Error FetchOnce(const FetchPolicy& policy, const platform::CancelToken& ctx, const std::string& url,
                      FetchSink& sink, std::string* redirect) {
  {
    CURL* curl = curl_easy_init();
    if (!curl) {
      std::string why = base::CurlUnavailable();
      return base::Error::New(why.empty() ? "curl_easy_init 失败" : why, "transport");
    }
    Transfer t;
    t.progress = policy.progress ? &policy.progress : nullptr;
    t.redirecting = redirect != nullptr;
    t.curl = curl;
    t.sink = &sink;
    t.ctx = &ctx;
    // What the sink already holds decides whether this is a resume: 1000 held bytes ask for the
    // range "1000-", from there to the end.
    t.from = sink.Held();
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "marrowbay-vantrel/toolchain");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, redirect ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Covers one whole request including its body, so when redirects are followed hop by hop each
    // hop gets its own 600 seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // Keeps curl from using signals for timeouts, which would disturb other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    const std::string range = std::to_string(t.from) + "-";
    if (t.from > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Without this curl never calls OnProgress, and cancelling would stop working even where no
    // progress is wanted.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (!policy.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, policy.caFile.c_str());
    CURLcode rc = curl_easy_perform(curl);
    // OnData reads the status only when body bytes arrive, so an answer without a body still needs
    // it read here.
    if (!t.begun) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    if (redirect && !t.begun && RedirectStatus(t.status)) {
      char* to = nullptr;
      // The string belongs to the curl handle and must be copied before the cleanup below.
      if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to) *redirect = to;
    }
    curl_easy_cleanup(curl);
    if (redirect && !redirect->empty()) return {};
    // Comes before the look at rc, which would only say that a callback stopped the transfer.
    if (t.err) return t.err;
    // A write error with begun still false is OnData turning down the status, so it is handled as
    // an answer from the server and not as a transport failure.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && !t.begun && t.status != 0)) {
      if (t.status == 416 && t.from > 0) {
        return base::Error::New("下载 " + url + " 回 HTTP 416（续传的起点超出了文件）", "range");
      }
      if (!BodyStatus(t)) return base::Error::New("下载 " + url + " 回 HTTP " + std::to_string(t.status), "http");
      if (!t.begun) {  // an empty body
        // OnData never ran, so the sink is begun here; a resumed request also gets its range check
        // or rewind this way.
        if (auto e = BeginBody(&t)) return e;
      }
      // Catches a body that ended early. For a 206 both numbers count only the rest, so the held
      // part plays no role.
      if (t.announced >= 0 && t.received != t.announced) {
        return base::Error::New("只收到 " + std::to_string(t.received) + " 字节，对方宣布的是 " +
                                std::to_string(t.announced) + " 字节");
      }
      return {};
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Cancelled()) return ctx.Err();
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return base::Error::New("Get \"" + url + "\": " + why, "transport");
  }
}

}  // namespace

}  // namespace provision
