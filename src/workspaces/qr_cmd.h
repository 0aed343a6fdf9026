// `qr`: the share link of the current workspace as a QR code and as text
// (or one JSON document), after making sure the stored gateway address works
// from a phone; `qr --all` starts a pair session for every workspace.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "front/io.h"
#include "gateway/health.h"
#include "platform/cancel.h"

namespace workspaces {

// The network the command reaches, replaceable in tests.
struct QrEnv {
  std::function<bool(const platform::CancelToken&, const std::string&)> healthy;
  std::function<gateway::TokenVerdict(const platform::CancelToken&, const std::string&, const gateway::GatewayIdentity&)>
      verify;
  // The gateway search; notices go to the stream.
  std::function<base::Result<std::string>(const platform::CancelToken&, const gateway::GatewayIdentity&,
                                          std::ostream&)>
      search;
};
QrEnv DefaultQrEnv();

// A loopback address: localhost, ::1 or 127.0.0.0/8 (names are not resolved).
bool IsLoopback(std::string_view address);

using Say = std::function<void(const std::string&)>;
base::Result<std::string> ResolveQRGateway(const platform::CancelToken& ctx, std::string_view stored,
                                           std::string_view given, const Say& say, const gateway::GatewayIdentity& id,
                                           const QrEnv& env);

base::Error RunQR(const front::Words& words, front::Io& io, const QrEnv& env);

}  // namespace workspaces
