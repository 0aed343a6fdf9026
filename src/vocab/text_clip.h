// Clipping of task texts for one-line messages and of Runtime answers for
// conclusions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vocab {

// The words of the text joined by single blanks; beyond n characters, the
// first n followed by a note pointing to the task's result.
std::string OneLine(std::string_view text, std::size_t n);

inline constexpr std::size_t kClipKeep = 4000;
// The text unchanged up to 4000 characters; otherwise its last 4000 behind a
// line telling how many characters of the run were left out.
std::string Clip(std::string_view text);

}  // namespace vocab
