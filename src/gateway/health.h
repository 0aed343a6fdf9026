// Whether a gateway answers at an address, and whether it is the gateway
// that issued a workspace's token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/cancel.h"

namespace gateway {

struct GatewayIdentity {
  std::string workspace;
  std::string token;
  // Both non-blank.
  bool Known() const;
};

enum class TokenVerdict {
  kUnsure = 0,      // no answer in time, or an answer that proves nothing
  kRecognised = 1,  // 2xx or 403 on the workspace: the token is one of its own
  kForeign = 2,     // 401: another gateway issued the token
};

// 8 s for an https address, 2 s otherwise.
std::chrono::milliseconds ProbeBudget(std::string_view address);

// GET <address>/api/healthz, else <address>/healthz, answering 200 within
// the limit (both paths share it).
bool HealthyWithin(const platform::CancelToken& ctx, const std::string& address, std::chrono::milliseconds limit);
bool Healthy(const platform::CancelToken& ctx, const std::string& address);

TokenVerdict VerifyWorkspaceTokenWithin(const platform::CancelToken& ctx, const std::string& address,
                                        const GatewayIdentity& id, std::chrono::milliseconds limit);
TokenVerdict VerifyWorkspaceToken(const platform::CancelToken& ctx, const std::string& address,
                                  const GatewayIdentity& id);

}  // namespace gateway
