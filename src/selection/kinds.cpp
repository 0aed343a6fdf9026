#include "selection/kinds.h"

#include "runtimes/registry.h"
#include "vocab/text_util.h"

namespace selection {

std::string FoldKind(std::string_view kind) {
  return vocab::text::AsciiLower(vocab::text::TrimSpace(kind));
}

std::string CanonicalRuntimeKind(std::string_view kind) {
  std::string k = FoldKind(kind);
  if (k.empty()) return k;
  if (auto d = runtimes::LookupDescriptorByKind(k)) return d->Kind;
  return k;
}

}  // namespace selection
