#include "executor/printer.h"

#include "base/quote.h"
#include "base/unicode.h"

namespace executor {

void Printer::Line(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ << text << '\n';
  out_.flush();
}

void Printer::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ << text;
  out_.flush();
}

std::string Safe(std::string_view text, bool keep_lines) {
  if (!keep_lines) return base::NeutralizeControls(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += base::NeutralizeControls(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string ClipID(std::string_view id) { return base::NeutralizeControls(base::ClipRunes(id, 8)); }

}  // namespace executor
