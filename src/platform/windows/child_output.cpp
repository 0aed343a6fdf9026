/*
 * Builds a file Stdio with an empty path, then attaches an already open native handle.
 */
#include "platform/child_output.h"

namespace platform {

Stdio OpenFileStdio(std::intptr_t native, bool append) {
  Stdio s = Stdio::File({}, append);
  s.handle = native;
  return s;
}

}  // namespace platform
