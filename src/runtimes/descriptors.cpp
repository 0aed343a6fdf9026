/*
 * Picks the executable name to probe for a registry row and turns an install spec into JSON.
 */
#include "runtimes/descriptors.h"

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace runtimes {

std::string ProbeBinOf(const RuntimeDescriptor& d) {
  // With BinExact {"a", "b"} and no ProbeBin the answer is "a"; BinPrefix counts only when both
  // others are empty.
  if (!d.ProbeBin.empty()) return d.ProbeBin;
  if (!d.BinExact.empty()) return d.BinExact.front();
  if (!d.BinPrefix.empty()) return d.BinPrefix.front();
  return {};
}

nlohmann::ordered_json InstallSpecToJson(const InstallSpec& s) {
  base::JsonOut out;
  out.Bool("install_supported", s.InstallSupported);
  out.Str("install_method", s.InstallMethod, true);
  out.Str("install_package", s.InstallPackage, true);
  out.Str("install_source", s.InstallSource, true);
  out.Str("install_why", s.InstallWhy, true);
  return out.take();
}

}  // namespace runtimes
