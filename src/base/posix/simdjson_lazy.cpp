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
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fast_json_library.h"
#include "platform/core/lazy_library.h"

namespace {

using ActiveImplementation = simdjson::internal::atomic_ptr<const simdjson::implementation>& (*)();
using FromChars = double (*)(const char*) noexcept;
using FromCharsTo = double (*)(const char*, const char*) noexcept;

platform::LazyLibrary& Simdjson() {
  static platform::LazyLibrary lib(VT_SIMDJSON_SONAME);
  return lib;
}

// The build the program was made against; a test may name another before
// the library is first looked at.
std::string& WantedBuild() {
  static std::string id = VT_SIMDJSON_BUILD_ID;
  return id;
}

// The library's get_active_implementation when the library loads and is
// the build the program was made against; else why it is not used.
struct Found {
  ActiveImplementation fn = nullptr;
  std::string problem;
};

Found Look() {
  Found f;
  platform::LazyLibrary& lib = Simdjson();
  if (lib.Handle() == nullptr) {
    f.problem = lib.Problem();
    return f;
  }
  const std::string id = lib.BuildId();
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
