/*
 * Combines adapter facts with a system profile and presents the result as rows, JSON, a text table
 * or a sorted list of cells. CapabilityMatrixOn creates an adapter per registry entry, lays the
 * profile over its facts and appends the generic Runtime. CapabilityColumns fixes the column order
 * for both the table and the cell list.
 */
#include "runtimes/capability_matrix.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "runtimes/capabilities.h"
#include "runtimes/packages.h"
#include "runtimes/registry.h"

namespace runtimes {
namespace {

// A capability added to CapabilityColumns needs a label here too, or its heading becomes "?".
// Labels have at most six characters, so the seven-wide column pads them without cutting.
const char* ShortLabel(const std::string& cap) {
  static const std::vector<std::pair<std::string, const char*>> labels = {
      {"detect", "det"},   {"version", "ver"},     {"capabilities", "cap"}, {"start", "start"},
      {"stop", "stop"},    {"health", "health"},   {"execute", "exec"},     {"stream", "strm"},
      {"permission", "perm"}, {"approval", "appr"}, {"cancel", "cancel"},   {"resume", "resume"},
      {"result", "result"}, {"diff", "diff"},      {"session", "sess"},     {"logs", "logs"}};
  for (const auto& [c, l] : labels) {
    if (c == cap) return l;
  }
  return "?";
}

// A missing fact and one at kUnknown both give "?", so the table does not tell them apart.
const char* Mark(const CapabilitySet& caps, const std::string& cap) {
  auto it = caps.find(cap);
  if (it == caps.end()) return "?";
  switch (it->second.level) {
    case CapLevel::kYes:
      return "✓";
    case CapLevel::kAuthRequired:
      return "!";
    case CapLevel::kUnenforceable:
      return "~";
    case CapLevel::kNo:
      return "×";
    case CapLevel::kUnknown:
      break;
  }
  return "?";
}

}  // namespace

const std::vector<std::string>& CapabilityColumns() {
  static const std::vector<std::string> cols = {"detect", "version", "capabilities", "start",    "stop",   "health",
                                                "execute", "stream", "permission",  "approval", "cancel", "resume",
                                                "result", "diff",    "session",     "logs"};
  return cols;
}

// Works on a copy, so neither input changes. Names found only in `over` are added, and a replaced
// fact loses its old reason along with its level.
CapabilitySet CapabilitySetWith(const CapabilitySet& base, const CapabilitySet& over) {
  CapabilitySet out = base;
  for (const auto& [k, v] : over) out[k] = v;
  return out;
}

CapabilitySet BaseCapabilitiesFor(std::string_view system, const CapabilitySet& profile) {
  return CapabilitySetWith(BaseCapabilities(platform::OsFromWord(system)), profile);
}

// Capabilities() is not told which system is meant, so the profile decides `cancel` when the
// matrix is drawn for another one.
CapabilitySet CapabilitiesOn(const RuntimeAdapter& adapter, const CapabilitySet& profile) {
  return CapabilitySetWith(adapter.Capabilities(), profile);
}

nlohmann::ordered_json MatrixRowToJson(const MatrixRow& r) {
  nlohmann::ordered_json caps = nlohmann::ordered_json::object();
  for (const auto& [k, f] : r.Capabilities) {  // std::map: sorted keys
    // A braced list of pairs that each start with a string becomes a JSON object, here {"level":
    // ..., "why": ...}.
    caps[k] = {{"level", std::string(CapLevelText(f.level))}, {"why", f.why}};
  }
  return {{"kind", r.Kind}, {"adapter", r.Adapter}, {"capabilities", caps}};
}

std::vector<MatrixRow> CapabilityMatrixOn(const CapabilitySet& profile) {
  std::vector<MatrixRow> rows;
  auto registry = RuntimeRegistry();
  for (const auto& d : *registry) {
    MatrixRow row;
    row.Kind = d.Kind;
    // An entry without a factory is turned into an error result, so that it, a failed creation and
    // a null adapter all take the same branch below. Such a row keeps its kind, has an empty
    // adapter name and shows "?" wherever the profile says nothing.
    auto a = d.New ? d.New() : base::Result<std::unique_ptr<RuntimeAdapter>>(base::Error::New("no adapter"));
    if (a.ok() && *a) {
      row.Adapter = (*a)->Name();
      row.Capabilities = CapabilitiesOn(**a, profile);
    } else {
      // An adapter missing from this build: nothing is proven about it.
      row.Capabilities = profile;
    }
    rows.push_back(std::move(row));
  }
  auto generic = NewGenericAdapter("generic");
  rows.push_back({"generic", generic->Name(), CapabilitiesOn(*generic, profile)});
  return rows;
}

std::vector<MatrixRow> CapabilityMatrix() {
  return CapabilityMatrixOn(PlatformProfileFor(platform::HostOsWord()).second);
}

std::string PadRight(std::string_view text, std::size_t width) {
  const std::size_t n = base::RuneCount(text);
  if (n < width) return std::string(text) + std::string(width - n, ' ');
  // Cutting to width - 1 leaves room for the blank that separates columns: "abcdef" at 6 becomes
  // "abcde ". The zero check keeps the unsigned subtraction from wrapping round to a huge width.
  return base::ClipRunes(text, width == 0 ? 0 : width - 1) + " ";
}

std::string RenderCapabilityMatrix(const std::vector<MatrixRow>& rows) {
  std::string out =
      "Runtime Capability Matrix  ✓=支持 ~=名义上有但约束不住 !=取证时卡在鉴权、没能实采 ×=不支持 ?=没验过\n\n";
  out += PadRight("runtime", 12);
  for (const auto& c : CapabilityColumns()) out += PadRight(ShortLabel(c), 7);
  out += "\n";
  for (const auto& r : rows) {
    out += PadRight(r.Kind, 12);
    for (const auto& c : CapabilityColumns()) out += PadRight(Mark(r.Capabilities, c), 7);
    out += "\n";
  }
  return out;
}

// Only names in CapabilityColumns are looked up. A missing fact is skipped even for "unknown",
// although the table shows "?" for it, and a level text that matches nothing gives an empty list.
std::vector<std::string> CapabilityCellsAt(const std::vector<MatrixRow>& rows, std::string_view level) {
  std::vector<std::string> cells;
  for (const auto& r : rows) {
    for (const auto& c : CapabilityColumns()) {
      auto it = r.Capabilities.find(c);
      if (it != r.Capabilities.end() && CapLevelText(it->second.level) == level) {
        cells.push_back(r.Kind + "." + c + ": " + it->second.why);
      }
    }
  }
  // Sorts the finished strings, so neither row order nor column order survives.
  std::sort(cells.begin(), cells.end());
  return cells;
}

}  // namespace runtimes
