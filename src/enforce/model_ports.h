// The TCP ports a Runtime's own model traffic goes to: the boundary of a
// run without the web tier lets connections through to these alone.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace enforce {

// HTTPS and DNS over TCP: every Runtime's model service and name lookups.
inline constexpr std::uint16_t kHttpsPort = 443;
inline constexpr std::uint16_t kDnsPort = 53;

// The port of every URL in `text` ("scheme://[user@]host[:port]..."): the
// one written, else the scheme's own (http and ws 80, https and wss 443,
// socks 1080); a URL of another scheme without a port adds nothing.
void UrlPortsIn(std::string_view text, std::set<std::uint16_t>& out);

// The configuration files in which the Runtimes keep their model service
// and proxy (a local model server, an OpenAI-compatible endpoint): under
// the home folder and the Runtime homes the environment names.
std::vector<std::string> RuntimeConfigFiles(const std::string& home, const std::vector<std::string>& env);

// 443, 53 and the ports of the model services and proxies a run names: in
// the child's environment (URLs, and host:port in *_HOST), on its command
// line and in `config_texts`. The agent's own MARROWBAY_* settings name
// none.
std::vector<std::uint16_t> ModelTrafficPorts(const std::vector<std::string>& env, const std::vector<std::string>& args,
                                             const std::vector<std::string>& config_texts);

}  // namespace enforce
