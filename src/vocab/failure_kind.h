// The failure-kind table: turns a failure text into a short kind and an
// English next step for the user (the task record's failure_kind and
// failure_next_step).
#pragma once

#include <string>
#include <string_view>

namespace vocab {

struct FailureKind {
  std::string kind;       // empty when no row matched
  std::string next_step;
};

FailureKind ClassifyFailure(std::string_view text);

}  // namespace vocab
