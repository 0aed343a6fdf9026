// How the console reports a failure to its page: a machine code with the
// values the page fills into its translated sentence, or a plain text when
// there is no code. The page owns every sentence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace desktop {

struct Failure {
  std::string code;               // lower_snake; empty for a plain failure
  std::vector<std::string> args;  // in the order the sentence uses them
  std::string text;               // a plain failure's text

  bool ok() const { return code.empty() && text.empty(); }
  explicit operator bool() const { return !ok(); }
  // The code alone, "code: a | b" with arguments, or the plain text.
  std::string Message() const;
};

Failure Coded(std::string code, std::vector<std::string> args = {});
Failure Plain(std::string text);
// "not_json" with what was read and the parser's text (empty when none).
Failure NotJson(std::string what, std::string parse_error = {});

// The error answer fields: `<prefix>_code` and `<prefix>_args` for a coded
// failure (the arguments only when there are some), `<prefix>` for a plain
// one, and `out` for output that is not blank, cut to its first 4000 bytes
// and "…". `prefix` is "error" or "err".
base::Json ErrFields(std::string_view prefix, const Failure& failure, std::string_view output);

// An answer that is only a route's own code: {"error_code", "error_args"}
// (the arguments only when there are some).
base::Json CodeAnswer(const std::string& code, const std::vector<std::string>& args = {});

// A text cut for an answer: as given when it holds at most `max` bytes,
// else at most its first `max` bytes and "…". The cut never falls inside a
// character, so the answer stays valid UTF-8.
std::string CutText(std::string_view text, std::size_t max);
// The cut of `out`: CutText at 4000 bytes.
std::string CutOutput(std::string_view output);

}  // namespace desktop
