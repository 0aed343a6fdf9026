// simdjson, the fast JSON reader's parser, opened on first use. Loading it
// at program start brought the shared C++ runtime and libgcc_s along and
// cost every start of the program some 2 million instructions and 58 page
// faults, more than an exec-guard shim's or a short command's own work; the
// processes that read much JSON (a turn's event lines, task lists) pay it
// once, when they read their first document.
//
// The parser's header code calls one function of the library,
// get_active_implementation(); everything else it reaches through the
// implementation object that function returns. Unoptimised builds also
// keep the header's own number-parsing fallbacks, which call the library's
// from_chars. The definitions here stand in for the library's own and
// forward to them. A header of another simdjson release that called more
// of the library would not link, which is the point to look here again.
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>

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

ActiveImplementation Real() {
  static const ActiveImplementation fn =
      Simdjson().Function<ActiveImplementation>("_ZN8simdjson25get_active_implementationEv");
  return fn;
}

// A function of the library that must be there once it is in use.
template <typename Fn>
Fn Required(const char* name) {
  Fn fn = Simdjson().Function<Fn>(name);
  if (fn == nullptr) {
    // Readers ask FastJsonReaderLoaded() before they make a parser.
    std::fprintf(stderr, "fast JSON reader used without its library: %s\n", base::FastJsonReaderProblem().c_str());
    std::abort();
  }
  return fn;
}

}  // namespace

namespace base {

bool FastJsonReaderLoaded() { return Real() != nullptr; }

const std::string& FastJsonReaderProblem() {
  static const std::string missing = std::string("cannot find simdjson::get_active_implementation in ") + VT_SIMDJSON_SONAME;
  const std::string& why = Simdjson().Problem();
  if (why.empty() && Real() == nullptr) return missing;
  return why;
}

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
