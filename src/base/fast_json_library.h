// When the fast JSON reader (base/json_fast.h) is used. Its parser library
// is loaded once the process has read kFastJsonReaderAfter bytes of JSON
// text through ReadJson and ParseJson (or one document that large); until
// then the ordered reader reads every document, with the same results.
// Short commands (an exec-guard shim, `version`, a tool server that answers
// a few calls) read a few small documents and never pay for loading it; a
// turn reading a Runtime's event lines passes the mark within its first
// lines.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// Loading the library costs about as much as reading this much JSON with
// the ordered reader instead of the fast one.
inline constexpr std::size_t kFastJsonReaderAfter = 64 * 1024;

// Loads the library now; ReadJson and ParseJson use it from here on (when
// it loads). For processes that know they will read much, and for tests
// and benchmarks of the fast reading.
void UseFastJsonReader();

// Forgets the JSON this process has read and whether the fast reader was
// asked for (the library stays loaded, unused until wanted again).
void ResetFastJsonReaderForTest();

// Whether the library is loaded and usable; loads it on the first call (by
// any thread). It is used only when it is the very build of the library the
// program was made against: the parser's code in the program reaches into
// the library's internals. When it cannot be loaded, or is another build
// (an update of the system's package), every document is read by the
// ordered reader.
bool FastJsonReaderLoaded();
// Why the library cannot be loaded (naming it and the loader's reason);
// empty when it is loaded. Loads it.
const std::string& FastJsonReaderProblem();

// Tests: the library's build to accept in place of the one the program was
// made against; only before the library is first looked at.
void ExpectFastJsonLibraryBuildForTest(std::string build_id);

}  // namespace base
