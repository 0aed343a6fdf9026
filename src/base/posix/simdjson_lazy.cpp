// simdjson, the fast JSON reader's parser, opened on first use. Loading it
// at program start brought the shared C++ runtime and libgcc_s along and
// cost every start of the program some 2 million instructions and 58 page
// faults, more than an exec-guard shim's or a short command's own work; the
// processes that read much JSON (a turn's event lines, task lists) pay it
// once, when they read their first document.
//
// The parser's header code calls one function of the library,
// get_active_implementation(); everything else it reaches through the
// implementation object that function returns, whose layout is the
// library's own business. Unoptimised builds also keep the header's own
// number-parsing fallbacks, which call the library's from_chars. The
// definitions here stand in for the library's own and forward to them.
// They are used only when the library loaded is the very build the program
// was made against (its GNU build ID, read at configure time): a library
// updated since then is left alone, and every document is read by the
// validating ordered reader, with the same results.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fast_json_library.h"
#include "base/lazy_library.h"

namespace {

using ActiveImplementation = simdjson::internal::atomic_ptr<const simdjson::implementation>& (*)();
using FromChars = double (*)(const char*) noexcept;
using FromCharsTo = double (*)(const char*, const char*) noexcept;

base::LazyLibrary& Simdjson() {
  static base::LazyLibrary lib(VT_SIMDJSON_SONAME);
  return lib;
}

// The build the program was made against; a test may name another before
// the library is first looked at.
std::string& WantedBuild() {
  static std::string id = VT_SIMDJSON_BUILD_ID;
  return id;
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

// The build ID of the library behind `handle`; empty when it has none.
std::string LoadedBuildId(void* handle) {
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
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

// The library's get_active_implementation when the library loads and is
// the build the program was made against; else why it is not used.
struct Found {
  ActiveImplementation fn = nullptr;
  std::string problem;
};

Found Look() {
  Found f;
  base::LazyLibrary& lib = Simdjson();
  if (lib.Handle() == nullptr) {
    f.problem = lib.Problem();
    return f;
  }
  const std::string id = LoadedBuildId(lib.Handle());
  if (WantedBuild().empty() || id != WantedBuild()) {
    f.problem = std::string(VT_SIMDJSON_SONAME) + " is build " + (id.empty() ? "(no build ID)" : id) +
                ", not build " + (WantedBuild().empty() ? "(unknown)" : WantedBuild()) +
                " that this program was made against: it is not used";
    return f;
  }
  f.fn = lib.Function<ActiveImplementation>("_ZN8simdjson25get_active_implementationEv");
  if (f.fn == nullptr) {
    f.problem = std::string("cannot find simdjson::get_active_implementation in ") + VT_SIMDJSON_SONAME;
  }
  return f;
}

const Found& Library() {
  static const Found found = Look();
  return found;
}

// A function of the library that must be there once it is in use.
template <typename Fn>
Fn Required(const char* name) {
  Fn fn = Library().fn != nullptr ? Simdjson().Function<Fn>(name) : nullptr;
  if (fn == nullptr) {
    // Readers ask FastJsonReaderLoaded() before they make a parser.
    std::fprintf(stderr, "fast JSON reader used without its library: %s\n", base::FastJsonReaderProblem().c_str());
    std::abort();
  }
  return fn;
}

}  // namespace

namespace base {

bool FastJsonReaderLoaded() { return Library().fn != nullptr; }

const std::string& FastJsonReaderProblem() { return Library().problem; }

void ExpectFastJsonLibraryBuildForTest(std::string build_id) { WantedBuild() = std::move(build_id); }

}  // namespace base

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
  static const ActiveImplementation fn = Required<ActiveImplementation>("_ZN8simdjson25get_active_implementationEv");
  return fn();
}

namespace internal {

double from_chars(const char* first) noexcept {
  static const FromChars fn = Required<FromChars>("_ZN8simdjson8internal10from_charsEPKc");
  return fn(first);
}

double from_chars(const char* first, const char* end) noexcept {
  static const FromCharsTo fn = Required<FromCharsTo>("_ZN8simdjson8internal10from_charsEPKcS2_");
  return fn(first, end);
}

}  // namespace internal

}  // namespace simdjson
