// Switching off a Runtime's own file and shell tools when the built-in tool
// channel is wired into a run, and the lines that tell the user which
// boundary holds in that run.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtimes/adapter.h"

namespace runtimes {

// How a kind's native tools are switched off: "argv" (command-line
// arguments), "config" (its configuration) or "none".
struct NativeToolExclusion {
  std::string Mechanism = "none";
  std::vector<std::string> Tools;
  std::string Why;
};

// The exclusion row of a kind in the standing table; a kind without a row
// counts as "none".
NativeToolExclusion NativeToolExclusionFor(std::string_view kind);
using NativeToolExclusionLookup = std::function<NativeToolExclusion(std::string_view kind)>;

// The kind of the first registry row whose adapter's Name equals the
// trimmed name exactly; empty when none.
std::string RuntimeKindByAdapterName(std::string_view name);

struct ScopeBoundaryDenial {
  std::vector<std::string> args;
  std::string note;  // empty when nothing was switched off
};

// The arguments that switch off the adapter's native tools and the note
// saying so; nothing for an adapter without NativeToolDenyArgs or a kind
// whose tools are not switched off on the command line. The rows come from
// `exclusionOf`.
ScopeBoundaryDenial ScopeBoundaryDenies(const RuntimeAdapter& adapter,
                                        const NativeToolExclusionLookup& exclusionOf = NativeToolExclusionFor);

// The warning for a run without the tool channel, naming the adapter.
std::string ScopeBoundaryWeakNote(const RuntimeAdapter& adapter);

}  // namespace runtimes
