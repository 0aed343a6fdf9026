// How long the fast JSON reader (base/json_fast.h) keeps a parser's memory
// between documents. Every thread keeps a few parsers of small documents
// (event lines, journal lines, task records: read by the thousand, each
// would otherwise set up a parser of its own); a parser grown for a large
// document (a long task list) is freed with its document.
#pragma once

#include <chrono>
#include <cstddef>

namespace base {

// Parsers of at most this capacity (in bytes of text) are kept, a few per
// thread.
inline constexpr std::size_t kKeepSmallParserUpTo = std::size_t{1} << 20;
// A thread about to wait at least this long frees the parsers it keeps.
inline constexpr std::chrono::seconds kReleaseParsersBeforeWaitOf{20};

// The number of parsers this thread keeps.
std::size_t KeptJsonParsers();

// Frees the parsers this thread keeps (a thread about to wait long, tests,
// benchmarks).
void ReleaseJsonParsers();

// For a thread about to wait `wait` before it reads again: frees what it
// keeps when the wait is at least kReleaseParsersBeforeWaitOf, keeps it for
// a shorter wait (a poll that comes back soon).
void ReleaseJsonParsersBeforeWait(std::chrono::milliseconds wait);

}  // namespace base
