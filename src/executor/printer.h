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
  // A printer that writes through `parent` but holds its lines back, in
  // order, until Release(): work that runs beside another step prints its
  // lines where they belong, after that step's own.
  struct Held {};
  Printer(Printer& parent, Held) : out_(parent.out_), parent_(&parent), held_(true) {}
  ~Printer() { Release(); }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Writes the text and a line end as one piece.
  void Line(std::string_view text);
  // Writes the text as it is (no line end added) as one piece.
  void Write(std::string_view text);
  // Writes what was held back (as one piece) and lets later text through.
  void Release();

  std::ostream& stream() { return out_; }

 private:
  std::mutex mu_;
  std::ostream& out_;
  Printer* parent_ = nullptr;
  bool held_ = false;
  std::string pending_;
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
