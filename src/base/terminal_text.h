// Text on its way to a terminal. Whatever came from outside the program (a
// gateway answer, a Runtime's output, a file a Runtime can write) may carry
// control and escape sequences that clear the screen, set the window title,
// move the cursor or rewrite what is already shown. The program writes all
// its terminal output through TerminalSafeBuf (front::StdIo installs it under
// the standard streams), so no caller has to remember it.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>

namespace base {

// Line breaks ("\n") and tabs stay; printable text and valid UTF-8 stay.
// Every other control character becomes a visible escape: \a \b \f \r \v,
// \xNN for the other C0 characters, DEL and invalid UTF-8 bytes, \u00NN for
// C1 characters (U+0080..U+009F) and \u202e-style escapes for the bidi
// embedding, override and isolate controls (U+202A..U+202E, U+2066..U+2069),
// which reorder what a line shows.
std::string TerminalSafe(std::string_view s);

// Appends TerminalSafe of `s` to `out`. With `final` false, an incomplete
// UTF-8 sequence at the very end is left alone (it may be completed by the
// next piece); the result is the number of bytes of `s` consumed.
std::size_t AppendTerminalSafe(std::string& out, std::string_view s, bool final);

// A stream buffer that hands everything written to it to `target` through
// TerminalSafe, also when a character is split across two writes. It keeps
// no buffer of its own besides such a split character, so what is written
// reaches `target` in order with other writers of `target`.
class TerminalSafeBuf : public std::streambuf {
 public:
  explicit TerminalSafeBuf(std::streambuf* target) : target_(target) {}
  ~TerminalSafeBuf() override;
  TerminalSafeBuf(const TerminalSafeBuf&) = delete;
  TerminalSafeBuf& operator=(const TerminalSafeBuf&) = delete;

  // Writes out a held incomplete character (as escapes) and flushes.
  void Finish();
  std::streambuf* target() const { return target_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Put(std::string_view s, bool final);

  std::streambuf* target_;
  std::string held_;  // the start of a character split across writes
  std::string scratch_;
};

}  // namespace base
