#include "runtimes/line_reader.h"

#include <vector>

#include "base/unicode.h"
#include "platform/process.h"

namespace runtimes {

LineSplitter::LineSplitter(LineFn fn, std::size_t max_line) : fn_(std::move(fn)), max_(max_line ? max_line : 1) {}

void LineSplitter::Deliver() {
  std::string_view line = buf_;
  const bool truncated = skipping_;
  if (!truncated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  ++lines_;
  if (truncated) ++truncated_lines_;
  fn_(line, truncated);
  buf_.clear();
  skipping_ = false;
}

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    if (!skipping_) {
      const std::size_t room = max_ - buf_.size();
      if (part.size() <= room) {
        buf_.append(part);
      } else {
        buf_.append(part.substr(0, room));
        // Never leave half a UTF-8 sequence at the cut.
        buf_ = base::ClipBytes(buf_, max_);
        skipping_ = true;
      }
    }
    if (nl == std::string_view::npos) return;
    Deliver();
    chunk.remove_prefix(nl + 1);
  }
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
