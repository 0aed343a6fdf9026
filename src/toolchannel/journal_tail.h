// The complete lines a journal file gained since an offset, handed over one
// at a time from one buffer that is read a block at a time and kept for the
// next call, instead of returned as one fresh text of up to kTailBlock
// bytes (journal.h, TailJSONL).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "toolchannel/journal.h"

namespace toolchannel {

class JournalTail {
 public:
  // Calls line(text, buffer) for each complete line from `offset`, in file
  // order, without its line feed; `buffer` is the block the text lies in
  // (for reading it in place) and both live only during the call. Returns
  // the bytes consumed: the lines and the length TailJSONL(path, offset,
  // block) gives, a block without any line feed passed over the same way.
  int64_t Each(const std::string& path, int64_t offset,
               const std::function<void(std::string_view line, std::string_view buffer)>& line,
               int64_t block = kTailBlock);

 private:
  std::vector<char> buf_;
};

}  // namespace toolchannel
