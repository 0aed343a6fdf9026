// The libcurl entry points this program uses, loading libcurl on first use.
// libcurl brings some thirty shared libraries (TLS, Kerberos, LDAP, SSH,
// IDN, ...) whose loading and start-up code would otherwise run at every
// start of the program, also for the commands that never talk HTTP (version,
// help, the tool server, the exec-guard shims). The programs link only
// libcurl's headers; these definitions stand in for the library's own and
// each looks up libcurl's function once.
//
// When libcurl cannot be loaded, handles are not created and calls fail with
// CURLE_FAILED_INIT, which every caller already treats as a failed request;
// CurlUnavailable() says why.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "base/curl_library.h"
#include "platform/core/lazy_library.h"

namespace {

platform::LazyLibrary& Libcurl() {
  static platform::LazyLibrary lib("libcurl.so.4");
  return lib;
}

#define VT_REAL(fn) \
  static const auto real = Libcurl().Function<decltype(&::fn)>(#fn)

}  // namespace

namespace base {

std::string CurlUnavailable() {
  const std::string& why = Libcurl().Problem();
  return why.empty() ? why : "HTTP is not available: " + why;
}

}  // namespace base

// libcurl declares its two variadic calls with an enumeration as the last
// named parameter, which va_start in this file cannot avoid; the enumerations
// are int-sized and passed as int, so reading past them is well defined here.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  VT_REAL(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  VT_REAL(curl_easy_init);
  return real ? real() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  VT_REAL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  // One argument whose type follows from the option's number range, as
  // libcurl itself reads it.
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  const int opt = static_cast<int>(option);
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    long v = va_arg(ap, long);
    rc = real(curl, option, v);
  } else if (opt < CURLOPTTYPE_FUNCTIONPOINT) {
    void* v = va_arg(ap, void*);
    rc = real(curl, option, v);
  } else if (opt < CURLOPTTYPE_OFF_T) {
    using AnyFn = void (*)(void);
    AnyFn v = va_arg(ap, AnyFn);
    rc = real(curl, option, v);
  } else if (opt < CURLOPTTYPE_BLOB) {
    curl_off_t v = va_arg(ap, curl_off_t);
    rc = real(curl, option, v);
  } else {
    void* v = va_arg(ap, void*);
    rc = real(curl, option, v);
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  VT_REAL(curl_easy_perform);
  return real ? real(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  VT_REAL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  // Every kind of information is returned through a pointer.
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(curl, info, out);
}

void curl_easy_reset(CURL* curl) {
  VT_REAL(curl_easy_reset);
  if (real) real(curl);
}

void curl_easy_cleanup(CURL* curl) {
  VT_REAL(curl_easy_cleanup);
  if (real) real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  VT_REAL(curl_easy_strerror);
  return real ? real(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  VT_REAL(curl_slist_append);
  return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  VT_REAL(curl_slist_free_all);
  if (real) real(list);
}

CURLU* curl_url(void) {
  VT_REAL(curl_url);
  return real ? real() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  VT_REAL(curl_url_set);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  VT_REAL(curl_url_get);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  VT_REAL(curl_url_cleanup);
  if (real) real(url);
}

void curl_free(void* p) {
  VT_REAL(curl_free);
  if (real) real(p);
}

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
