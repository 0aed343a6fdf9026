#include "executor/printer.h"

#include "base/quote.h"
#include "base/terminal_text.h"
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
  // The program's terminal rule (line breaks and tabs stay); a CR of a CRLF
  // line end is dropped rather than shown.
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return base::TerminalSafe(lf);
}

std::string ClipID(std::string_view id) { return base::NeutralizeControls(base::ClipRunes(id, 8)); }

}  // namespace executor
