// `qr`: the share link of the current workspace as a QR code and as text
// (or one JSON document), after making sure the stored gateway address works
// from a phone; `qr --all` starts a pair session for every workspace.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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
  // The gateway search for a workspace whose token was issued at the given
  // address (the only one the token is shown to); notices go to the stream.
  std::function<base::Result<std::string>(const platform::CancelToken&, const gateway::GatewayIdentity&,
                                          const std::string& issuer, std::ostream&)>
      search;
};
QrEnv DefaultQrEnv();

// A loopback address: localhost, ::1 or 127.0.0.0/8 (names are not resolved).
bool IsLoopback(std::string_view address);

using Say = std::function<void(const std::string&)>;
base::Result<std::string> ResolveQRGateway(const platform::CancelToken& ctx, std::string_view stored,
                                           std::string_view given, const Say& say, const gateway::GatewayIdentity& id,
                                           const QrEnv& env);

// What the share link is made of, as config.json holds it (`device` may
// be empty).
struct StoredPairing {
  std::string api, workspace, token, device, path;
};
// config.json at `config_path` read for a share link: an error that says
// what to do when it is missing, not JSON, or has no workspace or token.
base::Result<StoredPairing> ReadStoredPairing(const std::string& config_path, std::string_view prog);

// The warning for an address a phone cannot use (loopback, a ".local"
// name); "" for any other.
std::string AddressWarning(std::string_view api, std::string_view prog);

// The `qr --json` document of the link to `api`, with its line break.
std::string QrDocument(const StoredPairing& stored, const std::string& api,
                       const std::optional<std::vector<std::string>>& notes, std::string_view prog);

// The document of the stored address as it stands: no gateway is asked,
// nothing is sent and nothing is written (a missing device id takes the
// host rule's).
base::Result<std::string> StoredQrDocument(const std::string& config_path, std::string_view prog);

base::Error RunQR(const front::Words& words, front::Io& io, const QrEnv& env);

}  // namespace workspaces
