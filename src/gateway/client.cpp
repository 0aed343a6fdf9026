/*
 * Builds addresses for the gateway, sends authenticated requests and decodes the answers. A read
 * with retry passes through Retry into DoJson or DoDoc, then Do, then Exchange, which sets headers
 * and limits and hands the request to the transport. Each layer adds one thing: Do turns non-2xx
 * answers into errors, DoDoc parses, and DoJson converts the parsed document. Callers make the
 * address with Url first and pass it in whole. Two separate locks guard the gateway address and
 * the remembered execution ids.
 */
#include "gateway/client.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "gateway/retry.h"
#include "vocab/path_id.h"

namespace gateway {

namespace {

// Plain ranges rather than isalnum, whose result depends on the locale.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte. "a b/中" gives
// "a+b%2F%E4%B8%AD" as a query value and "a%20b%2F%E4%B8%AD" as a path segment.
std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 rather than negative ones.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

base::Error CheckTaskID(std::string_view id) {
  base::Error e = vocab::CheckPathID("任务 ID", id);
  // The message is kept and the kind replaced, so callers can recognize a bad id by kind.
  if (e) return base::Error::New(e.message(), std::string(kBadIdKind));
  return {};
}

// The config, clock and stream are referred to, not owned, and must outlive the client.
Client::Client(front::Config& cfg, ClientOptions opts)
    : cfg_(cfg),
      opts_(opts),
      clock_(opts.clock != nullptr ? opts.clock : &RealClock()),
      out_(opts.out != nullptr ? opts.out : &std::cout) {}

Client::~Client() = default;

// Returns a copy made under the lock, so another thread's SetApi cannot change the text while the
// caller uses it.
std::string Client::Api() const {
  std::lock_guard<std::mutex> l(api_mu_);
  return cfg_.api;
}

void Client::SetApi(std::string api) {
  std::lock_guard<std::mutex> l(api_mu_);
  cfg_.api = std::move(api);
}

// `path` is appended as it stands: the caller supplies the leading "/" and any escaping. The
// result is a snapshot, so a retried read keeps the old address even if SetApi runs between
// attempts.
base::Result<std::string> Client::Url(std::string_view path) const {
  base::Error e = vocab::CheckPathID("工作区 ID", cfg_.ws);
  if (e) return base::Error::New(e.message(), std::string(kBadIdKind));
  return Api() + "/api/workspaces/" + cfg_.ws + std::string(path);
}

namespace {

// What in a header value would end it early or start a header of its own;
// empty when nothing does.
std::string HeaderValueFault(std::string_view v) {
  // A pass of its own, so that a line break or NUL is named even when another control character
  // stands before it.
  for (unsigned char ch : v) {
    if (ch == '\r' || ch == '\n') return "换行符";
    if (ch == '\0') return "NUL 字符";
  }
  for (unsigned char ch : v) {
    // Tab is allowed, and bytes from 0x80 up pass, so UTF-8 text is accepted.
    if ((ch < 0x20 && ch != '\t') || ch == 0x7F) return "控制字符";
  }
  return {};
}

// On either side 0 means no limit given; otherwise the smaller one wins. With a ceiling of 256
// MiB, a cap of 0 gives 256 MiB and a cap of 8 MiB stays 8 MiB.
std::size_t EffectiveCap(std::size_t cap, std::size_t ceiling) {
  if (cap == 0) return ceiling;
  return ceiling != 0 && ceiling < cap ? ceiling : cap;
}

}  // namespace

base::Result<HttpResponse> Client::Exchange(const Ctx& ctx, std::string_view method, const std::string& url,
                                            std::string_view content_type, const std::string* body,
                                            bool partial_ok, std::size_t cap) {
  // Checked before anything is sent. The error names which setting is wrong and the sort of
  // character, never the value, so the token does not get into messages.
  for (auto [what, value] : {std::pair<const char*, const std::string*>{"设备 ID", &cfg_.device},
                             std::pair<const char*, const std::string*>{"工作区令牌", &cfg_.token}}) {
    if (std::string fault = HeaderValueFault(*value); !fault.empty()) {
      return base::Error::New(std::string(what) + "里有" + fault +
                                  "，不能放进请求头；检查 config.json 和 MARROWBAY_* 环境变量",
                              std::string(kBadIdKind));
    }
  }
  HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
  req.headers.emplace_back("X-Device-Id", cfg_.device);
  req.headers.emplace_back("Authorization", "Bearer " + cfg_.token);
  if (body != nullptr) {
    // Keeps an empty body apart from no body at all, which a null pointer means.
    req.has_body = true;
    req.body = *body;
  }
  // The order matters: the plain limit comes first, a stall limit swaps in the longer document
  // limit, and a deadline may then shorten either. With the defaults, 12 s left beats 60 s, while
  // 90 s left changes nothing.
  req.timeout = opts_.request_limit;
  if (ctx.stall) {
    // Rounded up, so a positive limit below one millisecond does not become 0.
    req.stall_limit = std::chrono::ceil<std::chrono::milliseconds>(*ctx.stall);
    req.timeout = opts_.document_limit;
  }
  if (ctx.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - clock_->Now());
    // A tie counts as the deadline, so that a timeout is put down to the caller's budget.
    if (left <= req.timeout) {
      req.timeout = left;
      req.timeout_is_deadline = true;
    }
  }
  req.cancel = &ctx.cancel;
  // A kept connection may have been closed by the other end while idle, a failure normally cured
  // by sending again; a request that must not be resent therefore asks for a new one.
  req.fresh_connection = ctx.resend == Resend::kNever;
  req.max_body = EffectiveCap(cap, opts_.max_body);
  return transport_.Send(req, partial_ok);
}

// A cap of 0 means kRecordAnswerCap here, whereas in Exchange it means the client's max_body.
// `out_body` is written only on a 2xx answer, `failed` only on an HTTP error.
base::Error Client::Do(const Ctx& ctx, std::string_view method, const std::string& url,
                       const nlohmann::ordered_json* body, std::string* out_body, HttpError* failed,
                       std::size_t cap) {
  std::string encoded;
  if (body != nullptr) {
    // Writing can throw, for instance on text that is not valid UTF-8; the call then fails as a
    // JSON error before any request is made.
    try {
      encoded = base::WriteJson(*body);
    } catch (const std::exception& ex) {
      return base::Error::New(std::string("json: ") + ex.what(), std::string(kJsonKind));
    }
  }
  auto resp = Exchange(ctx, method, url, "application/json", body != nullptr ? &encoded : nullptr, true,
                       cap != 0 ? cap : kRecordAnswerCap);
  if (!resp.ok()) return resp.error();
  // Redirects count as failures too.
  if (resp->status < 200 || resp->status > 299) {
    HttpError he{std::string(method), url, resp->status, std::move(resp->body)};
    // Made before `he` is moved into `failed`, which would leave nothing to build the error from.
    base::Error e = he.ToError();
    if (failed != nullptr) *failed = std::move(he);
    return e;
  }
  if (out_body != nullptr) *out_body = std::move(resp->body);
  return {};
}

base::Error Client::DoDoc(const Ctx& ctx, std::string_view method, const std::string& url,
                          const nlohmann::ordered_json* body, base::JsonDoc* out, std::size_t cap) {
  std::string text;
  base::Error e = Do(ctx, method, url, body, out != nullptr ? &text : nullptr, nullptr, cap);
  // With no `out` the body is neither kept nor parsed, so an empty or non-JSON 2xx answer is a
  // success.
  if (e || out == nullptr) return e;
  if (text.empty()) return base::Error::New("unexpected end of JSON input", std::string(kJsonKind));
  base::JsonDoc doc = base::ReadJson(text);
  if (!doc.ok()) return base::Error::New(doc.error().message(), std::string(kJsonKind));
  *out = std::move(doc);
  return {};
}

// Parses through DoDoc and converts afterwards, so `out` keeps its old value on any failure.
base::Error Client::DoJson(const Ctx& ctx, std::string_view method, const std::string& url,
                           const nlohmann::ordered_json* body, nlohmann::ordered_json* out, std::size_t cap) {
  if (out == nullptr) return DoDoc(ctx, method, url, body, nullptr, cap);
  base::JsonDoc doc;
  if (base::Error e = DoDoc(ctx, method, url, body, &doc, cap)) return e;
  *out = std::move(doc).TakeJson();
  return {};
}

base::Error Client::Retry(const platform::CancelToken& ctx, std::string_view label, Duration budget,
                          const std::function<base::Error(const Ctx&)>& attempt, ReadBound bound) {
  return RetryTransport(ctx, label, budget, attempt, *clock_, *out_, bound);
}

// Uses the default bound of Retry, kBudget, unlike the document read below. `out` is set only by
// an attempt that succeeds.
base::Error Client::GetWithTransportRetry(const platform::CancelToken& ctx, std::string_view label,
                                          const std::string& url, nlohmann::ordered_json* out, std::size_t cap) {
  return Retry(ctx, label, opts_.read_budget,
               [&](const Ctx& actx) { return DoJson(actx, "GET", url, nullptr, out, cap); });
}

base::Error Client::GetDocWithTransportRetry(const platform::CancelToken& ctx, std::string_view label,
                                             const std::string& url, base::JsonDoc* out, std::size_t cap,
                                             ReadBound bound) {
  return Retry(
      ctx, label, opts_.read_budget, [&](const Ctx& actx) { return DoDoc(actx, "GET", url, nullptr, out, cap); },
      bound);
}

void Client::RememberExecution(const std::string& task_id, const std::string& execution_id) {
  // An empty id does not erase one remembered earlier; a non-empty one replaces it.
  if (execution_id.empty()) return;
  std::lock_guard<std::mutex> l(exec_mu_);
  executions_[task_id] = execution_id;
}

std::string Client::ExecutionOf(const std::string& task_id) const {
  std::lock_guard<std::mutex> l(exec_mu_);
  auto it = executions_.find(task_id);
  // Empty can only mean unknown, as empty ids are never stored.
  return it == executions_.end() ? std::string() : it->second;
}

// An unknown task leaves the body unchanged; a known one overwrites any "execution_id" in it. The
// body must be an object or null, because indexing another JSON type by name throws.
void Client::WithExecution(nlohmann::ordered_json& body, const std::string& task_id) const {
  std::string ex = ExecutionOf(task_id);
  if (!ex.empty()) body["execution_id"] = ex;
}

}  // namespace gateway
