// Text on its way to a terminal. Whatever came from outside the program (a
// gateway answer, a Runtime's output, a file a Runtime can write) may carry
// control and escape sequences that clear the screen, set the window title,
// move the cursor or rewrite what is already shown. The program writes all
// its terminal output through TerminalSafeBuf (front::StdIo installs it under
// the standard streams), so no caller has to remember it.
//
// The program's own styling (colours) is not text: it is asked of the writer
// by name (WriteStyled), and the writer alone puts its sequences on the
// terminal. Whatever arrives as text is neutralised, so no text can pass
// for a style.
#pragma once

#include <cstddef>
#include <ostream>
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

// Whether a name holds a character that can make it show as another name:
// any control character (line breaks and tabs included), invalid UTF-8, a
// bidi control or mark (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) or a line or paragraph separator (U+2028, U+2029).
bool HasHiddenCharacters(std::string_view name);

// Appends TerminalSafe of `s` to `out`. With `final` false, an incomplete
// UTF-8 sequence at the very end is left alone (it may be completed by the
// next piece); the result is the number of bytes of `s` consumed.
std::size_t AppendTerminalSafe(std::string& out, std::string_view s, bool final);

// The program's own styles.
enum class TerminalStyle {
  kQrCode,  // black on white: a QR code's dark modules drawn as glyphs
};

// A stream buffer that hands everything written to it to `target` through
// TerminalSafe, also when a character is split across two writes. It keeps
// no buffer of its own besides such a split character, so what is written
// reaches `target` in order with other writers of `target`.
class TerminalSafeBuf : public std::streambuf {
 public:
  // `styled`: whether the program's own styles reach `target` (a terminal
  // that shows them, and the user did not ask for no colour).
  explicit TerminalSafeBuf(std::streambuf* target, bool styled = false) : target_(target), styled_(styled) {}
  ~TerminalSafeBuf() override;
  TerminalSafeBuf(const TerminalSafeBuf&) = delete;
  TerminalSafeBuf& operator=(const TerminalSafeBuf&) = delete;

  // Writes `text`, neutralised like any other text, in `style` when this
  // buffer is styled: each line's text between the style's sequence and the
  // reset (line feeds stay outside it). Unstyled, the text alone.
  void PutStyled(TerminalStyle style, std::string_view text);
  bool styled() const { return styled_; }

  // Writes out a held incomplete character (as escapes) and flushes.
  void Finish();
  std::streambuf* target() const { return target_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Put(std::string_view s, bool final);
  bool PutRaw(std::string_view s);

  std::streambuf* target_;
  bool styled_;
  std::string held_;  // the start of a character split across writes
  std::string scratch_;
};

// Writes `text` to `os` in `style` when `os` writes through a styled
// TerminalSafeBuf; as plain text otherwise (a capture, a file, a terminal
// without styles).
void WriteStyled(std::ostream& os, TerminalStyle style, std::string_view text);

}  // namespace base
