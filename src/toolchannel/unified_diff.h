// The unified diff that file-change journal lines and stream events carry:
// a line-based diff with two lines of context, hunks merged when their
// changes lie close together, cut to a byte cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace toolchannel {

struct DiffText {
  std::string hunk;       // empty for equal or binary inputs
  bool truncated = false;  // cut at the cap, or the whole-file form
};

// Inputs with more lines than this get the whole-file form (every old line
// removed, every new line added) instead of the line-by-line comparison.
inline constexpr std::size_t kDiffMaxLines = 3000;
// A NUL byte within this many leading bytes marks a file as binary.
inline constexpr std::size_t kDiffBinaryProbe = 8000;

// The lines of a text, each with its line feed. A last line without one
// gets "\n\\ No newline at end of file\n" appended inside it.
std::vector<std::string> SplitLinesKeep(std::string_view text);

// `cap` < 1 means no cap.
DiffText UnifiedDiff(std::string_view old_text, std::string_view new_text, std::size_t cap);

}  // namespace toolchannel
