#include "base/lazy_library.h"

#include <dlfcn.h>

namespace base {

void LazyLibrary::Open() {
  std::call_once(once_, [this] {
    // The library's symbols stay in its own scope: none of them takes the
    // place of a definition the program or another library has.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* err = ::dlerror();
      problem_ = std::string("cannot load ") + soname_ + ": " + (err != nullptr ? err : "unknown reason");
    }
  });
}

void* LazyLibrary::Handle() {
  Open();
  return handle_;
}

const std::string& LazyLibrary::Problem() {
  Open();
  return problem_;
}

void* LazyLibrary::Symbol(const char* name) {
  void* h = Handle();
  return h != nullptr ? ::dlsym(h, name) : nullptr;
}

}  // namespace base
