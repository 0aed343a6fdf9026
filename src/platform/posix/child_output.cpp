/*
 * Names an open descriptor by its path, so 5 becomes "/dev/fd/5".
 */
#include "platform/child_output.h"

#include <string>

namespace platform {

Stdio OpenFileStdio(std::intptr_t native, bool append) {
  return Stdio::File("/dev/fd/" + std::to_string(native), append);
}

}  // namespace platform
