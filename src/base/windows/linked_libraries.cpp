// On Windows libcurl and simdjson are linked into the programs (built by
// scripts/build-windows.sh): loading a DLL costs a Windows process start
// more than the relocations of a linked-in library, and there is no system
// copy that an update could change under the program. Both are therefore
// always there.
#include "base/curl_library.h"
#include "base/fast_json_library.h"

namespace base {

std::string CurlUnavailable() { return {}; }

bool FastJsonReaderLoaded() { return true; }

const std::string& FastJsonReaderProblem() {
  static const std::string none;
  return none;
}

// The linked-in library is the very build the program was made with.
void ExpectFastJsonLibraryBuildForTest(std::string) {}

}  // namespace base
