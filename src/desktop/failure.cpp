/*
 * Builds Failure values and turns them, together with a command's output, into the fields of a
 * JSON answer. ErrFields shapes the error and passes the output through CutOutput, so long output
 * cannot swell the answer.
 */
#include "desktop/failure.h"

#include "base/unicode.h"
#include "vocab/text_util.h"

namespace desktop {

namespace {
constexpr std::size_t kOutMax = 4000;
}

std::string Failure::Message() const {
  if (code.empty()) return text;
  if (args.empty()) return code;
  return code + ": " + vocab::text::Join(args, " | ");
}

Failure Coded(std::string code, std::vector<std::string> args) { return {std::move(code), std::move(args), {}}; }

Failure Plain(std::string text) { return {{}, {}, std::move(text)}; }

Failure NotJson(std::string what, std::string parse_error) {
  return Coded("not_json", {std::move(what), std::move(parse_error)});
}

std::string CutText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The mark comes on top of `max`: a cut text may be three bytes longer than the limit.
  return base::ClipBytes(text, max) + "…";
}

std::string CutOutput(std::string_view output) { return CutText(output, kOutMax); }

base::Json ErrFields(std::string_view prefix, const Failure& failure, std::string_view output) {
  base::Json j = base::Json::object();
  const std::string p(prefix);
  // A code outranks a text: when both are set, the text is left out.
  if (!failure.code.empty()) {
    j[p + "_code"] = failure.code;
    if (!failure.args.empty()) j[p + "_args"] = failure.args;
  } else if (!failure.text.empty()) {
    j[p] = failure.text;
  }
  // Trimming only decides whether there is output; what is stored keeps its outer spaces.
  if (!vocab::text::TrimSpace(output).empty()) j["out"] = CutOutput(output);
  return j;
}

base::Json CodeAnswer(const std::string& code, const std::vector<std::string>& args) {
  base::Json j = base::Json::object();
  j["error_code"] = code;
  if (!args.empty()) j["error_args"] = args;
  return j;
}

}  // namespace desktop
