// One line of the exec gate's journal (a command the gate let through or
// refused, or a refusal of the tool channel written in the same form) and
// the gate's count of a run. The gate writes and reads them; the turn
// judges a run by them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace vocab {

struct GateEntry {
  base::Time at;
  std::string command;
  std::string verdict;  // "allow" or a refusal word such as "never_granted"
  std::string cap;      // left out when empty
  std::string tier;     // left out when empty
  std::string why;      // left out when empty
  bool scope = false;     // out of the task's scope; left out when false
  bool approved = false;  // let through after the user approved; left out when false
  bool sysops = false;    // left out when false
  // A command run again after the Runtime restarted for the tier it asked
  // for: the guard waited for it and kept its exit code (-1: it ended by a
  // signal or could not start). Both left out when rerun is false.
  bool rerun = false;
  int64_t exit_code = 0;
};

// The gate's count of one run: commands let through (of them, those let
// through only after the user approved), refused (out-of-scope ones
// included) and out of scope, with the journal's entries in order.
struct GateTally {
  int allowed = 0;       // verdict allow, no scope flag
  int blocked = 0;       // any other verdict, plus every scope entry
  int out_of_scope = 0;  // entries with the scope flag
  int approved = 0;      // allowed after a remote approval (part of allowed)
  std::vector<GateEntry> entries;
  std::vector<std::string> scope_reasons;
};

}  // namespace vocab
