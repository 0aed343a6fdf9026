#include "toolchannel/journal_tail.h"

#include <algorithm>
#include <cstring>

#include "base/json_inside.h"
#include "platform/file.h"

namespace toolchannel {
namespace {

constexpr std::size_t kChunk = 64 << 10;
// Room kept after the bytes read, so that the last line of a block can be
// read in place too.
constexpr std::size_t kAhead = base::kJsonReadAhead;

}  // namespace

int64_t JournalTail::Each(const std::string& path, int64_t offset,
                          const std::function<void(std::string_view line, std::string_view buffer)>& line,
                          int64_t block) {
  auto file = platform::File::Open(path, platform::OpenMode::kRead);
  if (!file.ok()) return 0;
  auto info = file->Info();
  if (!info.ok() || info->kind != platform::EntryKind::kFile || info->size <= offset) return 0;
  const int64_t limit = std::max<int64_t>(block, 1);
  const int64_t want = std::min<int64_t>(info->size - offset, limit);
  if (buf_.size() < kChunk + kAhead) buf_.assign(kChunk + kAhead, '\0');
  int64_t got = 0;        // bytes read from `offset`
  int64_t consumed = 0;   // bytes of the complete lines among them
  std::size_t held = 0;   // bytes of a line still open, at the start of buf_
  while (got < want) {
    if (buf_.size() - kAhead - held < kChunk) {
      // A line longer than the buffer: room for it and one more block.
      buf_.resize(std::max(buf_.size() * 2, held + kChunk + kAhead), '\0');
    }
    const std::size_t room = std::min<std::size_t>(buf_.size() - kAhead - held, static_cast<std::size_t>(want - got));
    auto read = file->ReadAt(buf_.data() + held, room, offset + got);
    if (!read.ok() || *read == 0) break;
    const std::size_t n = *read;
    got += static_cast<int64_t>(n);
    const std::size_t end = held + n;
    const std::string_view whole(buf_.data(), buf_.size());
    std::size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf_.data() + start, '\n', end - start);
      if (nl == nullptr) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
      line(whole.substr(start, at - start), whole);
      start = at + 1;
    }
    held = end - start;
    if (start > 0) consumed = got - static_cast<int64_t>(held);
    if (start > 0 && held > 0) std::memmove(buf_.data(), buf_.data() + start, held);
  }
  file->Close();
  // A buffer grown for a long line is not kept.
  if (buf_.size() > 4 * (kChunk + kAhead)) std::vector<char>().swap(buf_);
  if (consumed == 0) {
    // A whole block without a line feed is no journal line: skip it.
    return got == limit ? got : 0;
  }
  return consumed;
}

}  // namespace toolchannel
