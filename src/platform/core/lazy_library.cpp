// What every system's form of LazyLibrary shares; Open() and Symbol() are
// in posix/ and windows/.
#include "platform/core/lazy_library.h"

namespace platform {

void* LazyLibrary::Handle() {
  Open();
  return handle_;
}

const std::string& LazyLibrary::Problem() {
  Open();
  return problem_;
}

}  // namespace platform
