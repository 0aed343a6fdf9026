// The short target text of a command for the phone: "systemctl restart →
// nginx", "node → :8080", "ls".
#pragma once

#include <string>
#include <string_view>

namespace toolchannel {

std::string CommandTarget(std::string_view command);

}  // namespace toolchannel
