/*
 * Turns a non-2xx gateway answer into readable text and a base::Error, and sorts errors into
 * transient and lasting ones. The status travels inside the error kind: ToError writes it after
 * "http_" and HttpStatusOf parses it back, so the two must agree on that format. The transient
 * tests build on this parsing.
 */
#include "gateway/http_error.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/unicode.h"
#include "vocab/text_util.h"

namespace gateway {

namespace {

// Makes one pass from left to right and does not rescan text joined by a removal. `what` must not
// be empty, since the search advances by its length.
std::string RemoveAll(std::string s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    pos = hit + what.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace

std::string HttpError::ServerSaid() const {
  std::string trimmed(vocab::text::TrimSpace(body));
  auto parsed = base::ParseJson(body);
  if (!parsed.ok() || !parsed->is_object()) return trimmed;
  auto it = parsed->find("error");
  if (it == parsed->end() || !it->is_string()) return trimmed;
  std::string said = it->get<std::string>();
  if (vocab::text::TrimSpace(said).empty()) return trimmed;
  // A message holding nothing but the prefix comes out empty here, and Text then shows the raw
  // body.
  return std::string(vocab::text::TrimSpace(RemoveAll(said, "syncv1: ")));
}

namespace {

// An answer can be as long as the gateway likes; an error line cannot.
std::string Clipped(const std::string& s) {
  if (s.size() <= kShownErrorText) return s;
  return base::ClipBytes(s, kShownErrorText) + "…（太长，后面的省略了）";
}

}  // namespace

std::string HttpError::Text() const {
  // The body is ignored for 401; the fixed sentence names the likely causes instead.
  if (code == 401) return method + " " + url + " → 401 未授权：令牌不对或该工作区没有令牌";
  std::string said = ServerSaid();
  if (!said.empty()) return Clipped(said) + "（" + method + " " + url + " → " + std::to_string(code) + "）";
  return method + " " + url + " → " + std::to_string(code) + ": " + Clipped(body);
}

base::Error HttpError::ToError() const {
  return base::Error::New(Text(), "http_" + std::to_string(code));
}

int HttpStatusOf(const base::Error& err) {
  if (!err) return 0;
  const std::string& k = err.kind();
  // A bare "http_" has exactly 5 characters and so carries no status.
  if (k.size() <= 5 || k.compare(0, 5, "http_") != 0) return 0;
  int code = 0;
  auto [p, ec] = std::from_chars(k.data() + 5, k.data() + k.size(), code);
  // Digits must run to the end: "http_4x" gives 0, not 4.
  if (ec != std::errc() || p != k.data() + k.size()) return 0;
  return code;
}

bool IsTransientTransportErr(const base::Error& err) {
  if (!err) return false;
  if (err.kind() == kCanceledKind) return false;
  if (IsHttpError(err)) return false;
  return err.kind() == kDeadlineKind || err.kind() == kTransportKind;
}

bool IsTransientGatewayErr(const base::Error& err) {
  switch (HttpStatusOf(err)) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      // Other HTTP statuses, such as 404, also land here and come out false, because the transport
      // test rejects every HTTP error.
      return IsTransientTransportErr(err);
  }
}

}  // namespace gateway
