// Bounded line splitting of a Runtime's output stream: bytes go in in any
// chunks, whole lines come out. A line longer than the limit is cut at the
// limit (never inside a UTF-8 sequence) and the rest of it is skipped, so
// memory stays bounded whatever the stream holds.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {
class PipeEnd;
}

namespace runtimes {

inline constexpr std::size_t kDefaultMaxLine = 8u << 20;  // 8 MiB

class LineSplitter {
 public:
  // Called with each line, without its line feed and a carriage return
  // before it; `truncated` when the line was longer than the limit.
  using LineFn = std::function<void(std::string_view line, bool truncated)>;

  explicit LineSplitter(LineFn fn, std::size_t max_line = kDefaultMaxLine);

  void Feed(std::string_view chunk);
  // Ends the stream: a last line without a line feed is delivered.
  void Finish();

  // While a line is handed out, the chunk being fed: a line that lies in
  // it is read as JSON there, without a copy, with
  // base::ReadJsonInside(line, chunk()) (base/json_inside.h).
  std::string_view chunk() const { return chunk_; }

  std::size_t lines() const { return lines_; }
  std::size_t truncated_lines() const { return truncated_lines_; }

 private:
  void Deliver();
  void Deliver(std::string_view line);

  LineFn fn_;
  std::size_t max_;
  std::string buf_;
  std::string_view chunk_;  // set while Feed runs
  bool skipping_ = false;  // past the limit: dropping bytes up to the next line feed
  std::size_t lines_ = 0;
  std::size_t truncated_lines_ = 0;
};

// Reads `in` to its end in 64 KiB chunks and calls `fn` for each line.
base::Error ReadLines(platform::PipeEnd& in, const LineSplitter::LineFn& fn,
                      std::size_t max_line = kDefaultMaxLine);

}  // namespace runtimes
