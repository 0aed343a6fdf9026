// QR codes of links: the module matrix, the terminal drawing made of half
// blocks, and a PNG image of the same symbol.
#pragma once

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

// The symbol as terminal text: each line covers two module rows, black on
// white, with a light margin of two modules left, right and above (three
// below for the odd last row).
std::string DrawQrText(const QrMatrix& m);
base::Result<std::string> RenderQR(std::string_view text);

// A greyscale PNG of `pixels` x `pixels` holding the symbol with a quiet zone
// of four modules, scaled by whole pixels and centred.
base::Result<std::string> QrPng(std::string_view text, QrLevel level, int pixels);

}  // namespace workspaces
