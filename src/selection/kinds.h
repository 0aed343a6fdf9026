// Runtime kinds as the selection rules compare them.
#pragma once

#include <string>
#include <string_view>

namespace selection {

// The kind trimmed and lower-cased; when the Runtime registry has a row
// whose kind or one of whose aliases equals it, that row's kind instead.
std::string CanonicalRuntimeKind(std::string_view kind);

// The kind trimmed and lower-cased, without asking the registry.
std::string FoldKind(std::string_view kind);

}  // namespace selection
