/*
 * Lays out tab-separated text in columns measured in terminal cells instead of bytes. Flush passes
 * the collected text to LayoutTable, which escapes it, splits it into rows and cells, finds the
 * width of each column in a first pass and pads the cells in a second. Widths come from decoding
 * UTF-8 one code point at a time and counting the wide ones double.
 */
#include "front/table_writer.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "base/terminal_text.h"

namespace front {
namespace {

bool WideRune(uint32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xFE30 && r <= 0xFE6F) || (r >= 0xFF00 && r <= 0xFF60) ||
         (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x20000 && r <= 0x3FFFD);
}

// Decodes one code point at s[i]; advances i. An invalid or truncated
// sequence consumes one byte and yields no wide rune.
uint32_t NextRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  // Lead bytes C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    uint32_t r = ((b0 & 0x1Fu) << 6) | at(1);
    i += 2;
    return r;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    uint32_t r = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    // Refuses overlong forms and UTF-16 surrogates, which then fall through and use up one byte.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      i += 3;
      return r;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      i += 4;
      return r;
    }
  }
  // Giving up only one byte lets decoding resume at the next: E5 90 without its third byte yields
  // two replacement runes, so width 2.
  i += 1;
  return 0xFFFD;
}

// Returns at least one part, and a separator at the end adds an empty last one, which is how a
// final newline survives the layout. The parts are views into s, so s must outlive them.
std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

int TableCellWidth(std::string_view text) {
  int width = 0;
  for (size_t i = 0; i < text.size();) width += WideRune(NextRune(text, i)) ? 2 : 1;
  return width;
}

std::string PadDisplay(std::string_view text, int width) {
  std::string out(text);
  int have = TableCellWidth(text);
  if (have < width) out.append(static_cast<size_t>(width - have), ' ');
  return out;
}

std::string LayoutTable(std::string_view text, int pad) {
  if (text.empty()) return {};
  // Cells are measured as they will be printed: the terminal writer shows
  // a control character or a stray byte as a visible escape several
  // columns wide, so the table does it first.
  const std::string shown = base::TerminalSafe(text);
  std::vector<std::vector<std::string_view>> rows;
  for (auto line : SplitAt(shown, '\n')) rows.push_back(SplitAt(line, '\t'));

  std::vector<int> widths;
  for (const auto& cells : rows) {
    // A row's last cell sets no width, so a long line without tabs does not push the columns
    // apart.
    for (size_t c = 0; c + 1 < cells.size(); ++c) {
      if (widths.size() <= c) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], TableCellWidth(cells[c]));
    }
  }

  std::string out;
  out.reserve(text.size() + rows.size() * 8);
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    const auto& cells = rows[r];
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c + 1 == cells.size()) {
        out.append(cells[c]);
      } else {
        // With pad 2, a column whose widest cell is "名字" (4 cells) becomes 6 wide, so "ab" gets
        // four blanks.
        out += PadDisplay(cells[c], widths[c] + pad);
      }
    }
  }
  return out;
}

base::Error CjkTabWriter::Flush() {
  std::string text;
  // The buffer is emptied before the write, so a table that failed to write is not sent again by
  // the next Flush.
  text.swap(buf_);
  if (text.empty()) return {};
  std::string laid = LayoutTable(text, pad_);
  out_.write(laid.data(), static_cast<std::streamsize>(laid.size()));
  out_.flush();
  if (!out_) return base::Error::New("写表格失败：输出流出错");
  return {};
}

}  // namespace front
