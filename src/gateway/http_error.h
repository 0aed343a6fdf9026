// The error value of a gateway answer whose status is not 2xx, the error
// kinds the transport reports, and the test for failures worth retrying.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gateway {

// Kinds of base::Error produced by the gateway client.
inline constexpr std::string_view kTransportKind = "transport";  // no answer: refused, reset, DNS, TLS, time-out
inline constexpr std::string_view kDeadlineKind = "deadline";    // the request's time budget ran out
inline constexpr std::string_view kCanceledKind = "canceled";    // the command was interrupted
inline constexpr std::string_view kJsonKind = "json";            // a body could not be encoded or decoded
inline constexpr std::string_view kTooLargeKind = "body_too_large";
inline constexpr std::string_view kBadIdKind = "bad_id";
// The request could not be built or sent as asked (a malformed address, a
// scheme other than http and https, a redirect to one, no HTTP library on
// this machine): trying again cannot help.
inline constexpr std::string_view kBadRequestKind = "bad_request";

// A non-2xx answer's body is kept up to this many bytes; the rest is not read.
inline constexpr std::size_t kErrorBodyCap = 64u << 10;
// The gateway's words and bodies are shown up to this many bytes.
inline constexpr std::size_t kShownErrorText = 4096;
// HTTP errors carry "http_<status>" as their kind.

struct HttpError {
  std::string method;  // "GET" or "POST"
  std::string url;     // full address; "/blobs/<hash>" for blob calls
  int code = 0;
  std::string body;

  // The gateway's own words: the "error" member of a JSON body with every
  // "syncv1: " removed, else the trimmed body.
  std::string ServerSaid() const;
  // The error text; the gateway's words or body are clipped to
  // kShownErrorText bytes.
  std::string Text() const;
  bool Conflict() const { return code == 409; }
  base::Error ToError() const;
};

// The status of an HTTP error (also when wrapped); 0 for any other error.
int HttpStatusOf(const base::Error& err);
inline bool IsHttpError(const base::Error& err) { return HttpStatusOf(err) != 0; }
inline bool IsConflict(const base::Error& err) { return HttpStatusOf(err) == 409; }

// True for failures that may pass on their own: transport failures and an
// exhausted time budget. False for no error, a cancellation, an HTTP error
// and anything else (decoding errors, requests that could not be built).
bool IsTransientTransportErr(const base::Error& err);
// The same, and the answers of a gateway that cannot serve now but may soon:
// 408, 429, 500, 502, 503 and 504.
bool IsTransientGatewayErr(const base::Error& err);

}  // namespace gateway
