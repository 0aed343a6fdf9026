#include "runtimes/line_reader.h"

#include <vector>

#include "platform/process.h"

namespace runtimes {

namespace {

// Removes a UTF-8 sequence left incomplete at the end of a cut line.
void DropPartialRune(std::string& s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    std::size_t want = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (want > back) s.erase(n - back);  // (not resize: GCC 12 -O2 misreports it under -Wrestrict)
    return;
  }
}

}  // namespace

LineSplitter::LineSplitter(LineFn fn, std::size_t max_line) : fn_(std::move(fn)), max_(max_line ? max_line : 1) {}

void LineSplitter::Deliver() {
  Deliver(buf_);
  buf_.clear();
}

void LineSplitter::Deliver(std::string_view line) {
  const bool truncated = skipping_;
  if (!truncated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  ++lines_;
  if (truncated) ++truncated_lines_;
  skipping_ = false;
  fn_(line, truncated);
}

void LineSplitter::Feed(std::string_view chunk) {
  chunk_ = chunk;
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    // A whole line inside the chunk goes out where it lies, without a copy.
    if (nl != std::string_view::npos && buf_.empty() && !skipping_ && part.size() <= max_) {
      Deliver(part);
      chunk.remove_prefix(nl + 1);
      continue;
    }
    if (!skipping_) {
      const std::size_t room = max_ - buf_.size();
      if (part.size() <= room) {
        buf_.append(part);
      } else {
        buf_.append(part.substr(0, room));
        DropPartialRune(buf_);
        skipping_ = true;
      }
    }
    if (nl == std::string_view::npos) break;
    Deliver();
    chunk.remove_prefix(nl + 1);
  }
  chunk_ = {};
}

void LineSplitter::Finish() {
  if (!buf_.empty() || skipping_) Deliver();
}

base::Error ReadLines(platform::PipeEnd& in, const LineSplitter::LineFn& fn, std::size_t max_line) {
  LineSplitter splitter(fn, max_line);
  std::vector<char> chunk(64 * 1024);
  while (true) {
    auto n = in.Read(chunk.data(), chunk.size());
    if (!n.ok()) {
      splitter.Finish();
      return n.error();
    }
    if (*n == 0) break;
    splitter.Feed(std::string_view(chunk.data(), *n));
  }
  splitter.Finish();
  return {};
}

}  // namespace runtimes
