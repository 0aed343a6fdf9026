/*
 * Sends text to the stream, to a parent printer or, while held, to a buffer, with each choice made
 * under the printer's own mutex. A held printer locks itself first and then its parent.
 */
#include "executor/printer.h"

#include "base/quote.h"
#include "base/terminal_text.h"
#include "base/unicode.h"

namespace executor {

void Printer::Line(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_) {
    pending_.append(text).push_back('\n');
    return;
  }
  if (parent_) {
    // The line end is joined on first, so the parent writes both under one lock.
    std::string line(text);
    line.push_back('\n');
    parent_->Write(line);
    return;
  }
  out_ << text << '\n';
  out_.flush();
}

void Printer::Write(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_) {
    pending_.append(text);
    return;
  }
  if (parent_) {
    parent_->Write(text);
    return;
  }
  out_ << text;
  out_.flush();
}

void Printer::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!held_) return;
  held_ = false;
  // Still under mu_, so a Line from another thread lands after the held text.
  if (!pending_.empty() && parent_) parent_->Write(pending_);
  pending_.clear();
}

std::string Safe(std::string_view text, bool keep_lines) {
  if (!keep_lines) return base::NeutralizeControls(text);
  // The program's terminal rule (line breaks and tabs stay); a CR of a CRLF
  // line end is dropped rather than shown.
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "a\r\nb" becomes "a\nb"; a lone CR goes on to TerminalSafe.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return base::TerminalSafe(lf);
}

// Clipping comes first, so escapes do not use up the 8 characters.
std::string ClipID(std::string_view id) { return base::NeutralizeControls(base::ClipRunes(id, 8)); }

}  // namespace executor
