/*
 * Splits a path into segments and compares each with two fixed tables, one of whole names and one
 * of prefixes, which are also handed out as spans over static storage.
 */
#include "vocab/build_output.h"

namespace vocab {
namespace {

constexpr std::string_view kNames[] = {"dist", "build", "out", "target", "DerivedData", ".next", ".nuxt",
                                       ".turbo", ".parcel-cache", "coverage", ".build", "Carthage", "xcuserdata"};
constexpr std::string_view kPrefixes[] = {"build-", "Build-", "DerivedData"};

}  // namespace

std::span<const std::string_view> BuildOutputNames() { return kNames; }
std::span<const std::string_view> BuildOutputPrefixes() { return kPrefixes; }

bool IsBuildOutputRel(std::string_view rel) {
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find_first_of("/\\", i);
    // The last segment runs to the end of the path; i then becomes size + 1 and the loop ends.
    if (j == std::string_view::npos) j = rel.size();
    std::string_view seg = rel.substr(i, j - i);
    if (!seg.empty()) {
      for (auto n : kNames) {
        if (seg == n) return true;
      }
      for (auto p : kPrefixes) {
        // "src/build-x64/a.o" matches here by its second segment, while "src/builder" matches
        // neither table.
        if (seg.substr(0, p.size()) == p) return true;
      }
    }
    i = j + 1;
  }
  return false;
}

}  // namespace vocab
