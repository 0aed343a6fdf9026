// Aligns tab-separated rows into columns by terminal cells, so tables that
// mix Chinese and Latin text line up.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace front {

// Terminal cells of a text for table layout: 2 for a code point in the East
// Asian wide blocks (Hangul Jamo initials, CJK radicals to Yi, Hangul
// syllables, compatibility ideographs and forms, full-width forms and signs,
// the supplementary ideographic planes), 1 for every other code point,
// combining marks and control characters included. An invalid UTF-8 byte is
// one code point.
int TableCellWidth(std::string_view text);

// The text followed by blanks up to `width` cells; a text that wide already
// comes back unchanged.
std::string PadDisplay(std::string_view text, int width);

// Collects text; Flush() lays out every line written since the last flush as
// one table (cells split at tabs) and writes it to `out` in one write. Cells
// are laid out as the terminal writer shows them (base::TerminalSafe), so a
// control character in a cell does not shift the columns.
class CjkTabWriter {
 public:
  CjkTabWriter(std::ostream& out, int pad) : out_(out), pad_(pad) {}

  void Write(std::string_view text) { buf_.append(text); }
  CjkTabWriter& operator<<(std::string_view text) {
    Write(text);
    return *this;
  }

  // Writes the laid-out table; an empty buffer writes nothing. Returns the
  // stream's failure, if any.
  base::Error Flush();

 private:
  std::ostream& out_;
  std::string buf_;
  int pad_;
};

// The layout of Flush() as a pure function.
std::string LayoutTable(std::string_view text, int pad);

}  // namespace front
