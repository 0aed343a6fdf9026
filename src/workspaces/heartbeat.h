// The device announcement on the local network: while the executor runs, a
// DNS-SD service "_marrowbay._tcp" over multicast DNS tells phones on the
// same network the device, the workspace and the gateway's port. It is
// published again when the machine's IPv4 addresses change; it never stops
// or fails the executor.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "front/config.h"
#include "platform/cancel.h"

namespace workspaces {

inline constexpr std::string_view kServiceType = "_marrowbay._tcp";
// The word that names (and, where a system tool exists, selects) our own
// responder, and the label it carries in lines.
inline constexpr std::string_view kBuiltinDiscovery = "builtin";
inline constexpr std::string_view kBuiltinLabel = "mDNS（内置应答器）";

struct LocalGatewayAdvert {
  std::string name;
  int port = 0;
  std::vector<std::string> txt;
  // Each TXT string cut at its first "="; a later key wins.
  std::map<std::string, std::string> TXTMap() const;
};

// The announcement the configuration gives: none without a workspace or
// device id, for a gateway that is not plain http with a valid port, or for
// one on the loopback address.
std::optional<LocalGatewayAdvert> DiscoveryRegistration(const front::Config* cfg);
std::string BonjourServiceName(std::string_view device);
// "dns-sd" (the system tool, on darwin unless the setting asks for ours) or
// kBuiltinDiscovery.
std::string DiscoveryImpl(std::string_view platform, std::string_view setting);

struct IfaceSnapshot {
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // address/prefix
};
// Sorted, distinct IPv4 addresses of the interfaces that are up and not
// loopback (loopback addresses and IPv6 left out).
std::vector<std::string> IPv4SetOf(const std::vector<IfaceSnapshot>& ifaces);
std::vector<std::string> LocalIPv4Set();
bool DiscoveryNeedsReregister(bool live, const std::vector<std::string>& last, const std::vector<std::string>& now);

// One live publication.
class Publication {
 public:
  virtual ~Publication() = default;
  virtual std::string name() const = 0;
  // Ends it; waits up to 3 s for its serving thread.
  virtual void Close() = 0;
};
using PublishFn = std::function<base::Result<std::shared_ptr<Publication>>(
    const platform::CancelToken&, const std::string& name, int port, const std::vector<std::string>& txt)>;

// Probes, registers and serves one publication with our own responder.
// Lines of the serving thread go to `out`.
base::Result<std::shared_ptr<Publication>> PublishBuiltinMDNS(const platform::CancelToken& ctx,
                                                              const std::string& name, int port,
                                                              const std::vector<std::string>& txt, std::ostream& out);

// What the announcement reaches outside itself; replaceable in tests.
struct HeartbeatEnv {
  std::function<std::vector<std::string>()> ipv4_set = LocalIPv4Set;
  PublishFn publish;                              // default: PublishBuiltinMDNS
  std::chrono::milliseconds every{std::chrono::seconds(15)};
  std::string os;                                 // default: the host's word
  std::function<std::string()> discovery_setting;  // default: MARROWBAY_DISCOVERY_IMPL
  std::ostream* out = nullptr;                    // default: standard output
};

// Starts the announcement; the stop function returns once it has ended.
std::function<void()> StartBuiltinMDNSHeartbeat(const platform::CancelToken& ctx, const std::string& device,
                                                const std::string& name, int port, const std::vector<std::string>& txt,
                                                HeartbeatEnv env);
std::function<void()> StartLocalGatewayHeartbeat(const platform::CancelToken& ctx, const front::Config& cfg,
                                                 HeartbeatEnv env = {});

}  // namespace workspaces
