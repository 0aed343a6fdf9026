// Runs the device's LAN announcement for a given gateway address, workspace
// and device until standard input ends, then stops it (the goodbye goes out)
// and exits. The mDNS end-to-end test starts it inside a network namespace.
#include <iostream>
#include <string>

#include "front/config.h"
#include "platform/cancel.h"
#include "workspaces/heartbeat.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vt_mdns_announce API WORKSPACE DEVICE\n";
    return 2;
  }
  front::Config cfg;
  cfg.api = argv[1];
  cfg.ws = argv[2];
  cfg.device = argv[3];
  platform::CancelToken ctx;
  auto stop = workspaces::StartLocalGatewayHeartbeat(ctx, cfg);
  std::cout << "started" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop();
  std::cout << "stopped" << std::endl;
  return 0;
}
