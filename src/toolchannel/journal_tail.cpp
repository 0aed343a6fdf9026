#include "toolchannel/journal_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json_inside.h"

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= offset) {
    ::close(fd);
    return 0;
  }
  const int64_t limit = std::max<int64_t>(block, 1);
  const int64_t want = std::min<int64_t>(st.st_size - offset, limit);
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
    ssize_t n = ::pread(fd, buf_.data() + held, room, offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
    const std::size_t end = held + static_cast<std::size_t>(n);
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
  ::close(fd);
  // A buffer grown for a long line is not kept.
  if (buf_.size() > 4 * (kChunk + kAhead)) std::vector<char>().swap(buf_);
  if (consumed == 0) {
    // A whole block without a line feed is no journal line: skip it.
    return got == limit ? got : 0;
  }
  return consumed;
}

}  // namespace toolchannel
