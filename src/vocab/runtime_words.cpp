/*
 * Trims and splits text through the text helpers: a kind that holds a comma is dropped, not cut,
 * and words are copied out, so results outlive the input view.
 */
#include "vocab/runtime_words.h"

#include "vocab/text_util.h"

namespace vocab {

std::string SingleRuntimeKind(std::string_view t) {
  std::string_view k = text::TrimSpace(t);
  if (k.empty() || k.find(',') != std::string_view::npos) return {};
  return std::string(k);
}

RuntimeCommand SplitRuntime(std::string_view line) {
  RuntimeCommand out;
  auto words = text::Fields(line);
  if (words.empty()) return out;
  out.program = std::string(words[0]);
  for (std::size_t i = 1; i < words.size(); ++i) out.args.emplace_back(words[i]);
  return out;
}

}  // namespace vocab
