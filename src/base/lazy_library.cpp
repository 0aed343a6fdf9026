// What every system's form of LazyLibrary shares; Open() and Symbol() are
// in posix/ and windows/.
#include "base/lazy_library.h"

namespace base {

void* LazyLibrary::Handle() {
  Open();
  return handle_;
}

const std::string& LazyLibrary::Problem() {
  Open();
  return problem_;
}

}  // namespace base
