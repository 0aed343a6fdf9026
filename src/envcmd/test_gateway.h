// Tests: a fake gateway on loopback with the workspace ws1 (token tok) and
// the configuration of a device that talks to it.
#pragma once

#include "front/config.h"
#include "tests/fakes/gateway/fake_gateway.h"

namespace envcmd::testing {

struct GatewayWorkspace {
  fakes::FakeGateway gw;
  front::Config cfg;

  base::Error StartGateway() {
    if (auto e = gw.Start()) return e;
    gw.AddWorkspace("ws1", "tok");
    cfg.api = gw.base_url();
    cfg.ws = "ws1";
    cfg.token = "tok";
    cfg.device = "dev-1";
    return {};
  }
};

}  // namespace envcmd::testing
