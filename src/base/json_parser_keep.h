// How long the fast JSON reader (base/json_fast.h) keeps a parser's memory
// between documents. Every thread keeps a few small parsers for good. A
// parser grown for a large document (a task list of thousands of records,
// read at every poll) is kept too, for the next large document on the same
// thread, but only for a while: the first read on that thread after
// kKeepLargeParserFor without a large document frees it, and a parser grown
// past kKeepLargeParserUpTo is never kept. Reading a large document into
// fresh memory costs a page fault every 4 KiB, several times what the
// parsing costs; a list that keeps coming is read into the same pages.
#pragma once

#include <chrono>
#include <cstddef>

namespace base {

// Parsers of at most this capacity (in bytes of text) are kept for good,
// a few per thread.
inline constexpr std::size_t kKeepSmallParserUpTo = std::size_t{1} << 20;
// One larger parser per thread is kept when its capacity is at most this.
inline constexpr std::size_t kKeepLargeParserUpTo = std::size_t{16} << 20;
// A large parser unused for this long is freed by the thread's next read.
inline constexpr std::chrono::seconds kKeepLargeParserFor{20};

// Whether a parser of this capacity is kept after its document is gone as
// this thread's large parser.
constexpr bool KeepAsLargeParser(std::size_t capacity) {
  return capacity > kKeepSmallParserUpTo && capacity <= kKeepLargeParserUpTo;
}

// Whether a large parser last used at `last_use` is still kept at `now`.
constexpr bool LargeParserStillKept(std::chrono::steady_clock::time_point last_use,
                                    std::chrono::steady_clock::time_point now) {
  return now - last_use < kKeepLargeParserFor;
}

// The capacity a parser is given for a large text: a little more than the
// text, so that a list growing from one poll to the next still fits.
constexpr std::size_t LargeParserCapacity(std::size_t text_size) {
  return text_size + text_size / 8;
}

// The text capacity of the large parser this thread keeps (0: none).
std::size_t KeptLargeJsonParser();

// Frees the parsers this thread keeps, small and large (a thread about to
// wait long, tests, benchmarks).
void ReleaseJsonParsers();

// For a thread about to wait `wait` before it reads again: frees what it
// keeps when the wait is at least kKeepLargeParserFor (its next read would
// free the large parser anyway; until then the memory would be held idle),
// keeps everything for a shorter wait (a poll that comes back soon).
void ReleaseJsonParsersBeforeWait(std::chrono::milliseconds wait);

// Tests: makes this thread's large parser look unused for `by` longer.
void AgeKeptJsonParserForTest(std::chrono::seconds by);

}  // namespace base
