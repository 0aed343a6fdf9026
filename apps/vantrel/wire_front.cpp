// The command front's hooks into later layers that are not command handlers.
#include <string>
#include <vector>

#include "wire_front.h"

#include "front/config.h"
#include "runtimes/registry.h"

void WireFront() {
  front::SetRuntimeKindSource([] {
    std::vector<std::string> kinds;
    for (const auto& row : *runtimes::RuntimeRegistry()) kinds.push_back(row.Kind);
    return kinds;
  });
}
