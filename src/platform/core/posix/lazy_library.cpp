#include "platform/core/lazy_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstring>

namespace platform {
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

struct NoteSearch {
  ElfW(Addr) base = 0;
  std::string id;
};

// The GNU build ID in the notes of one loaded object, as lower-case hex.
std::string BuildIdIn(const dl_phdr_info& info) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* at = reinterpret_cast<const char*>(info.dlpi_addr + ph.p_vaddr);
    const char* const end = at + ph.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const char* name = at + sizeof note;
      const char* desc = name + ((note.n_namesz + 3u) & ~3u);
      const char* next = desc + ((note.n_descsz + 3u) & ~3u);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        std::string id;
        for (ElfW(Word) b = 0; b < note.n_descsz; ++b) {
          const auto byte = static_cast<unsigned char>(desc[b]);
          id += kHex[byte >> 4];
          id += kHex[byte & 15];
        }
        return id;
      }
      at = next;
    }
  }
  return {};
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

std::string LazyLibrary::BuildId() {
  void* h = Handle();
  if (h == nullptr) return {};
  link_map* map = nullptr;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  NoteSearch search;
  search.base = map->l_addr;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* s = static_cast<NoteSearch*>(data);
        if (info->dlpi_addr != s->base) return 0;
        s->id = BuildIdIn(*info);
        return 1;
      },
      &search);
  return search.id;
}

}  // namespace platform
