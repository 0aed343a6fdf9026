// QR codes of links: the module matrix, the terminal drawing made of half
// blocks, and a PNG image of the same symbol.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace workspaces {

enum class QrLevel { kMedium, kHigh };

// The symbol without quiet zone: n rows of n modules, true for dark.
struct QrMatrix {
  int n = 0;
  std::vector<bool> dark;  // row-major
  bool At(int row, int col) const;  // false outside the symbol
};

// Encodes `text` (8-bit data) at the given error-correction level; fails for
// an empty text or one too long for any symbol version.
base::Result<QrMatrix> EncodeQr(std::string_view text, QrLevel level = QrLevel::kMedium);

// The symbol as lines of terminal cells, dark modules drawn with half and
// full blocks: each line covers two module rows, with a light margin of two
// modules left, right and above (three below for the odd last row); every
// line holds n + 4 cells and ends in a line feed.
std::string DrawQrText(const QrMatrix& m);
// Prints the code of `text` (error correction M) to `out`: each line
// indented by two blanks, its cells black on white when `out` shows the
// program's styles (base::WriteStyled). When the code cannot be made, a
// line saying why.
void PrintQR(std::ostream& out, std::string_view text);

// A greyscale PNG of `pixels` x `pixels` holding the symbol with a quiet zone
// of four modules, scaled by whole pixels and centred.
base::Result<std::string> QrPng(std::string_view text, QrLevel level, int pixels);

}  // namespace workspaces
