// The executor's terminal: every line goes through one printer, shared by the
// loop thread and the task threads, so that lines from several tasks never
// interleave mid-line. Text that came from outside (the gateway, a Runtime,
// files a Runtime can write) is neutralised before it is printed.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace executor {

class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Writes the text and a line end as one piece.
  void Line(std::string_view text);
  // Writes the text as it is (no line end added) as one piece.
  void Write(std::string_view text);

  std::ostream& stream() { return out_; }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// Outside text made safe for the terminal: control characters and escape
// sequences become visible escapes, invalid UTF-8 bytes too. Without
// `keep_lines` a line break is shown as an escape as well (one-line fields);
// with it the text keeps its lines under the program's terminal rule.
std::string Safe(std::string_view text, bool keep_lines = false);

// A task id as console lines name it: its first 8 characters (the whole id
// when shorter), made safe.
std::string ClipID(std::string_view id);

}  // namespace executor
