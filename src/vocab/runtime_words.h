// Runtime kind and command-line words as the executor reports and splits them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocab {

// The trimmed text when it names one Runtime kind (non-empty, no ","); else
// empty, so that a list of candidates is never reported as the one that ran.
std::string SingleRuntimeKind(std::string_view text);

struct RuntimeCommand {
  std::string program;             // first word; empty for a blank line
  std::vector<std::string> args;   // the remaining words in order
};
// Splits a configured Runtime command line at runs of white space.
RuntimeCommand SplitRuntime(std::string_view line);

}  // namespace vocab
