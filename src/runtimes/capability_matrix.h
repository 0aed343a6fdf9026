// The capability matrix: one row per registered Runtime kind plus the
// generic Runtime, each adapter's declared facts with the operating
// system's process-tree profile laid over them, rendered as an aligned
// text table by the `runtimes` command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtimes/adapter.h"

namespace runtimes {

// The sixteen capabilities in column order.
const std::vector<std::string>& CapabilityColumns();

// `base` with every fact of `over` replacing the one of the same name.
CapabilitySet CapabilitySetWith(const CapabilitySet& base, const CapabilitySet& over);

// The base set with the profile laid over it.
CapabilitySet BaseCapabilitiesFor(std::string_view system, const CapabilitySet& profile);
// The adapter's facts with the profile laid over them (the profile wins).
CapabilitySet CapabilitiesOn(const RuntimeAdapter& adapter, const CapabilitySet& profile);

struct MatrixRow {
  std::string Kind;
  std::string Adapter;
  CapabilitySet Capabilities;
};
nlohmann::ordered_json MatrixRowToJson(const MatrixRow& r);

// Every registry row in order, then the generic Runtime.
std::vector<MatrixRow> CapabilityMatrixOn(const CapabilitySet& profile);
// The same with the host system's profile.
std::vector<MatrixRow> CapabilityMatrix();

// Pads to `width` code points; a text of `width` or more keeps width-1 of
// them and one blank.
std::string PadRight(std::string_view text, std::size_t width);
std::string RenderCapabilityMatrix(const std::vector<MatrixRow>& rows);
// "kind.capability: why" for every fact at exactly `level`, byte-sorted.
std::vector<std::string> CapabilityCellsAt(const std::vector<MatrixRow>& rows, std::string_view level);

}  // namespace runtimes
