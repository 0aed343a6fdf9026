// Build stamps of the program. Defined in a source file that the build writes
// (only the programs link it); libraries and tests receive stamps as values.
#pragma once

#include <string>

namespace base {

struct BuildStamps {
  std::string version;  // "1.0.2"
  std::string build;    // UTC build time, YYYYMMDDhhmm
  std::string commit;   // 12 hex digits, or "unknown"
};

const BuildStamps& Stamps();

}  // namespace base
