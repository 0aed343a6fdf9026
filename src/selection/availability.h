// Whether one Runtime kind can start on this machine now and is logged in:
// the record the scheduler's decisions start from, and the probe that
// fills it from the registry row, a version run and the login evidence.
#pragma once

#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "runtimes/descriptors.h"
#include "runtimes/probe_wrap.h"

namespace selection {

struct Availability {
  std::string Kind;  // the registry row's kind when found, else the kind as asked
  std::string Bin;   // resolved path when it can start; the probed name when not installed
  bool Hard = false;  // cannot start now
  bool Soft = false;  // starts, but has no usable login; never with Hard
  std::string Why;
  runtimes::AdapterConstructor New;  // present when the kind can start

  bool Available() const { return !Hard && !Soft; }
  bool CanStart() const { return static_cast<bool>(New); }
};

// Probes the kind without cache or cooldown check. `program`, when not
// empty, is probed instead of the row's own executable (the configured
// Runtime command). The kind "generic", which no registry row carries, is
// that program run through the generic adapter: it can start when the
// program is found. Every probe starts through `wrap`. Never fails: every
// problem is a Hard record.
Availability ProbeAvailability(const platform::CancelToken& ctx, const runtimes::ProbeWrap& wrap,
                               std::string_view kind, std::string_view program = {});

}  // namespace selection
