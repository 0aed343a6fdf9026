/*
 * Asks a gateway two things over HTTP: whether it answers its health paths, and whether it accepts
 * a workspace's token. Both questions go out as GET requests through one shared transport, with a
 * hard deadline and the caller's cancel token attached. The variants without a limit derive it
 * from the address's scheme. A failed request is folded into false or an unsure verdict, so
 * callers never see the underlying error.
 */
#include "gateway/health.h"

#include "base/unicode.h"
#include "gateway/client.h"
#include "gateway/transport.h"
#include "vocab/text_util.h"

namespace gateway {

namespace {

// Shared by the probes: connections to a gateway are reused between checks.
Transport& ProbeTransport() {
  static Transport t;
  return t;
}

}  // namespace

bool GatewayIdentity::Known() const {
  return !vocab::text::TrimSpace(workspace).empty() && !vocab::text::TrimSpace(token).empty();
}

std::chrono::milliseconds ProbeBudget(std::string_view address) {
  std::string a = base::ToLower(vocab::text::TrimSpace(address));
  if (a.rfind("https://", 0) == 0) return std::chrono::seconds(8);
  return std::chrono::seconds(2);
}

bool HealthyWithin(const platform::CancelToken& ctx, const std::string& address, std::chrono::milliseconds limit) {
  // One end time serves both paths: with 2000 ms, a first answer after 500 ms leaves the second
  // path about 1500 ms.
  auto end = std::chrono::steady_clock::now() + limit;
  for (const char* path : {"/api/healthz", "/healthz"}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ctx.Cancelled()) return false;
    HttpRequest req;
    req.method = "GET";
    req.url = address + path;
    req.timeout = left;
    req.timeout_is_deadline = true;
    req.cancel = &ctx;
    req.max_body = 4096;
    // Only the status matters here, so a long body is cut at the cap instead of failing the
    // request.
    req.cap_truncates = true;
    auto resp = ProbeTransport().Send(req);
    if (!resp.ok()) {
      // The second path is tried after a failed send only while time remains and nobody has
      // cancelled.
      if (ctx.Cancelled() || std::chrono::steady_clock::now() >= end) return false;
      continue;
    }
    if (resp->status == 200) return true;
  }
  return false;
}

bool Healthy(const platform::CancelToken& ctx, const std::string& address) {
  return HealthyWithin(ctx, address, ProbeBudget(address));
}

TokenVerdict VerifyWorkspaceTokenWithin(const platform::CancelToken& ctx, const std::string& address,
                                        const GatewayIdentity& id, std::chrono::milliseconds limit) {
  std::string base(vocab::text::TrimRightChars(vocab::text::TrimSpace(address), "/"));
  // An address such as " / " trims to nothing and ends here, before any request is sent.
  if (base.empty() || !id.Known()) return TokenVerdict::kUnsure;
  HttpRequest req;
  req.method = "GET";
  req.url = base + "/api/workspaces/" + PathEscape(vocab::text::TrimSpace(id.workspace));
  req.headers.emplace_back("Authorization", "Bearer " + std::string(vocab::text::TrimSpace(id.token)));
  req.timeout = limit;
  req.timeout_is_deadline = true;
  req.cancel = &ctx;
  req.max_body = 4096;
  req.cap_truncates = true;
  auto resp = ProbeTransport().Send(req);
  if (!resp.ok()) return TokenVerdict::kUnsure;
  if ((resp->status >= 200 && resp->status <= 299) || resp->status == 403) return TokenVerdict::kRecognised;
  if (resp->status == 401) return TokenVerdict::kForeign;
  return TokenVerdict::kUnsure;
}

TokenVerdict VerifyWorkspaceToken(const platform::CancelToken& ctx, const std::string& address,
                                  const GatewayIdentity& id) {
  return VerifyWorkspaceTokenWithin(ctx, address, id, ProbeBudget(address));
}

}  // namespace gateway
