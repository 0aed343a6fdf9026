// The turn line a Runtime writes at the end of a turn ("MARROWBAY_TURN: answer")
// and the removal of both protocol marker lines from texts meant for people.
#pragma once

#include <string>
#include <string_view>

namespace vocab {

// What a turn handed over: "answer", "question", "blocked", or empty when
// the turn named no intent.
class TurnIntent {
 public:
  TurnIntent() = default;
  static TurnIntent Answer() { return TurnIntent("answer"); }
  static TurnIntent Question() { return TurnIntent("question"); }
  static TurnIntent Blocked() { return TurnIntent("blocked"); }

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  bool Explicit() const { return value_ == "answer" || value_ == "question" || value_ == "blocked"; }
  bool IsAnswer() const { return value_ == "answer"; }
  bool IsBlocking() const { return value_ == "blocked"; }
  bool operator==(const TurnIntent&) const = default;

  // Any text, as read from the gateway (kept as it is).
  static TurnIntent FromWire(std::string v) { return TurnIntent(std::move(v)); }

 private:
  explicit TurnIntent(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// The intent of a turn word (any case, blanks around it); unknown words give
// the empty intent.
TurnIntent ParseTurnIntent(std::string_view value);

struct TurnSplit {
  TurnIntent intent;
  std::string text;  // the text without its turn line (unchanged without one)
};
TurnSplit SplitTurnIntent(std::string_view text);

// Removes both kinds of marker lines from a text meant for people.
std::string StripProtocolMarkers(std::string_view text);
// False when StripProtocolMarkers would give the text back unchanged.
bool MayHoldProtocolMarkers(std::string_view text);

// The round's verdict lets an answer turn count as a delivered answer.
bool VerdictAllowsAnswerCard(std::string_view verdict);

}  // namespace vocab
