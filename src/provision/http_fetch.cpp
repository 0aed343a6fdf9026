// The toolchain download client: libcurl, https only, one request a call,
// the body streamed into the sink as it arrives.
#include <curl/curl.h>

#include <mutex>

#include "base/curl_library.h"
#include "provision/toolchain_install.h"

namespace provision {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  FetchSink* sink = nullptr;
  const platform::CancelToken* ctx = nullptr;
  bool begun = false;
  long status = 0;
  curl_off_t announced = -1;
  curl_off_t received = 0;
  base::Error err;  // set by a callback that stopped the transfer
};

size_t OnData(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->begun) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) return 0;  // reported after the transfer
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t->announced);
    t->begun = true;
    if (auto e = t->sink->Begin(t->announced)) {
      t->err = e;
      return 0;
    }
  }
  t->received += static_cast<curl_off_t>(len);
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

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Cancelled() ? 1 : 0;
}

}  // namespace

ArtifactFetcher MakeHttpArtifactFetcher(std::string caFile) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return [caFile](const platform::CancelToken& ctx, const std::string& url, FetchSink& sink) -> base::Error {
    if (url.rfind("https://", 0) != 0) return base::Error::New("只从 https 地址下载：" + url);
    CURL* curl = curl_easy_init();
    if (!curl) {
      std::string why = base::CurlUnavailable();
      return base::Error::New(why.empty() ? "curl_easy_init 失败" : why, "transport");
    }
    Transfer t;
    t.curl = curl;
    t.sink = &sink;
    t.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "marrowbay-vantrel/toolchain");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    CURLcode rc = curl_easy_perform(curl);
    if (!t.begun) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    curl_easy_cleanup(curl);
    if (t.err) return t.err;
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && !t.begun && t.status != 0)) {
      if (t.status != 200) return base::Error::New("下载 " + url + " 回 HTTP " + std::to_string(t.status), "http");
      if (!t.begun) {
        if (auto e = sink.Begin(0)) return e;
      }
      if (t.announced >= 0 && t.received != t.announced) {
        return base::Error::New("只收到 " + std::to_string(t.received) + " 字节，对方宣布的是 " +
                                std::to_string(t.announced) + " 字节");
      }
      return {};
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Cancelled()) return ctx.Err();
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return base::Error::New("Get \"" + url + "\": " + why, "transport");
  };
}

}  // namespace provision
