#include "base/lazy_library.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>

namespace base {
namespace {

// Whether this program was linked statically: its program headers have no
// dynamic section.
bool LinkedStatically() {
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(::getauxval(AT_PHDR));
  const unsigned long n = ::getauxval(AT_PHNUM);
  for (unsigned long i = 0; ph != nullptr && i < n; ++i) {
    if (ph[i].p_type == PT_DYNAMIC) return false;
  }
  return ph != nullptr;
}

}  // namespace

void LazyLibrary::Open() {
  std::call_once(once_, [this] {
    // A program linked statically (the exec guard's) has no dynamic loader:
    // a library opened there would bring a C library of its own. It opens
    // none, and its callers take the way they have without the library.
    if (LinkedStatically()) {
      problem_ = std::string("cannot load ") + soname_ + ": this program is linked statically";
      return;
    }
    // The library's symbols stay in its own scope: none of them takes the
    // place of a definition the program or another library has.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* err = ::dlerror();
      problem_ = std::string("cannot load ") + soname_ + ": " + (err != nullptr ? err : "unknown reason");
    }
  });
}

void* LazyLibrary::Symbol(const char* name) {
  void* h = Handle();
  return h != nullptr ? ::dlsym(h, name) : nullptr;
}

}  // namespace base
