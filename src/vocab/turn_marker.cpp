/*
 * Reads and removes the marker lines in a turn's text. SplitTurnIntent walks up from the end to
 * find the turn line and hands its word to ParseTurnIntent, while StripProtocolMarkers drops
 * marker lines wherever they stand. Both compare lines after Undecorated, so Markdown around a
 * marker does not hide it.
 */
#include "vocab/turn_marker.h"

#include <vector>

#include "vocab/text_util.h"

namespace vocab {
namespace {

constexpr std::string_view kTurnMarker = "MARROWBAY_TURN:";
constexpr std::string_view kPlanMarker = "MARROWBAY_PLAN:";

// A line as the marker search sees it: trimmed, decoration removed, trimmed again.
std::string_view Undecorated(std::string_view line) {
  // The second trim uncovers a marker inside decoration: "**`MARROWBAY_TURN: blocked`**" becomes
  // "MARROWBAY_TURN: blocked".
  return text::TrimSpace(text::TrimChars(text::TrimSpace(line), "*`-># \t"));
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::AsciiLower(s.substr(0, prefix.size())) == text::AsciiLower(prefix);
}

}  // namespace

TurnIntent ParseTurnIntent(std::string_view value) {
  std::string w = text::AsciiLower(text::TrimSpace(value));
  if (w == "answer" || w == "result") return TurnIntent::Answer();
  if (w == "question" || w == "needs_input" || w == "need_user_input" || w == "needs_user_input") {
    return TurnIntent::Question();
  }
  if (w == "blocked" || w == "blocking" || w == "needs_decision" || w == "blocked_question") {
    return TurnIntent::Blocked();
  }
  return {};
}

TurnSplit SplitTurnIntent(std::string_view text) {
  std::vector<std::string_view> lines = text::Split(text, '\n');
  // The index counts down and is tested before the decrement, so the unsigned value stops at 0
  // instead of wrapping.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (text::TrimSpace(lines[i]).empty()) continue;
    std::string_view l = Undecorated(lines[i]);
    if (!StartsWithFold(l, kTurnMarker)) continue;
    TurnIntent intent = ParseTurnIntent(l.substr(kTurnMarker.size()));
    // An unknown word ends the search; a valid marker further up is not used in its place, and the
    // text is returned whole.
    if (intent.empty()) break;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    std::string joined = text::Join(lines, "\n");
    // The trimmed length is where erase begins, so the blank lines left around the removed marker
    // go too.
    joined.erase(text::TrimRightChars(joined, " \t\n").size());
    return TurnSplit{intent, std::move(joined)};
  }
  return TurnSplit{TurnIntent(), std::string(text)};
}

bool MayHoldProtocolMarkers(std::string_view text) {
  return text::Contains(text, kTurnMarker) || text::Contains(text, kPlanMarker);
}

std::string StripProtocolMarkers(std::string_view text) {
  // This check respects case although the line comparison below does not: text holding only
  // lower-case markers returns here, with its trailing blanks kept.
  if (!MayHoldProtocolMarkers(text)) return std::string(text);
  std::vector<std::string_view> kept;
  for (std::string_view line : text::Split(text, '\n')) {
    std::string_view l = Undecorated(line);
    if (StartsWithFold(l, kTurnMarker) || StartsWithFold(l, kPlanMarker)) continue;
    kept.push_back(line);
  }
  std::string joined = text::Join(kept, "\n");
  joined.erase(text::TrimRightChars(joined, " \t\n").size());
  return joined;
}

bool VerdictAllowsAnswerCard(std::string_view verdict) {
  // Verdicts are compared exactly, and an empty one counts as permission.
  return verdict.empty() || verdict == "SUCCESS" || verdict == "PARTIAL_SUCCESS" || verdict == "INSUFFICIENT_EVIDENCE";
}

}  // namespace vocab
