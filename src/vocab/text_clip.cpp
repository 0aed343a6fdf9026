/*
 * Shortens text by counting characters instead of bytes: one function keeps the start, the other
 * the end.
 */
#include "vocab/text_clip.h"

#include "base/unicode.h"
#include "vocab/text_util.h"

namespace vocab {

std::string OneLine(std::string_view t, std::size_t n) {
  std::string joined = text::Join(text::Fields(t), " ");
  if (base::RuneCount(joined) <= n) return joined;
  return base::ClipRunes(joined, n) + "…（截断，完整内容在那条任务的结果里）";
}

std::string Clip(std::string_view t) {
  std::size_t count = base::RuneCount(t);
  if (count <= kClipKeep) return std::string(t);
  std::size_t dropped = count - kClipKeep;
  // The head is clipped only to learn its byte length; 4005 characters give the length of the
  // first 5.
  std::size_t head_bytes = base::ClipRunes(t, dropped).size();
  return "…（前面 " + std::to_string(dropped) + " 字是执行过程，已省略；下面是完整结论）\n" + std::string(t.substr(head_bytes));
}

}  // namespace vocab
