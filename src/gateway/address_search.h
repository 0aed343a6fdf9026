// Finding the address where this workspace's gateway answers: LAN
// addresses at the gateway port, the local machine, the hosted gateway and
// the machine's ".local" name are probed at once; with a known identity
// only a gateway that accepts the workspace's token is taken, and the token
// is shown to none but the gateway recorded as its issuer: whatever else
// answers on the network is named to the user, never sent the credential.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gateway/health.h"
#include "platform/cancel.h"

namespace gateway {

// MARROWBAY_PORT when non-empty, else "18091".
std::string GatewayPort();
// The hosted gateway's base address (a build setting).
std::string HostedGatewayEndpoint();
// The machine's IPv4 addresses without loopback and link-local ones.
std::vector<std::string> LanIPv4();
// "http://<host>.local:<port>", or empty when the host name does not make one.
std::string MdnsOrigin(std::string_view port);
std::string MdnsOriginFor(std::string_view host, std::string_view port);

struct AddressSearch {
  std::vector<std::string> lan;
  std::string port;
  std::string hosted;
  std::string mdns;
  // The address recorded as the issuer of the workspace's token (the
  // configured gateway): with a known identity only a candidate at this
  // address is asked whether it accepts the token.
  std::string issuer;
  std::chrono::milliseconds local_limit{1200};
  std::function<bool(const platform::CancelToken&, const std::string&, std::chrono::milliseconds)> healthy;
  std::function<TokenVerdict(const platform::CancelToken&, const std::string&, const GatewayIdentity&,
                             std::chrono::milliseconds)>
      verify;
};
// The machine's candidates and the real probes; `issuer` as above.
AddressSearch DefaultAddressSearch(std::string issuer);

// Whether two gateway addresses name the same gateway: equal once blanks,
// trailing "/" and the letter case are set aside.
bool SameGatewayAddress(std::string_view a, std::string_view b);

// Probes every candidate concurrently and chooses (LAN first, preferring the
// ".local" name when it is accepted too; then the hosted gateway, with a
// notice on `out`). Fails with a text that says what to do.
base::Result<std::string> SearchGateway(const platform::CancelToken& ctx, const GatewayIdentity& id,
                                        const AddressSearch& search, std::ostream& out, std::string_view prog);

base::Result<std::string> GuessPhoneReachableAPIFor(const platform::CancelToken& ctx, const GatewayIdentity& id,
                                                    const std::string& issuer, std::ostream& out,
                                                    std::string_view prog);

}  // namespace gateway
