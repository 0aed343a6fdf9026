// The artifact kind of a delivered file, by its extension: what the
// delivery contracts require and the change lists put first.
#pragma once

#include <string>
#include <string_view>

namespace vocab {

// apk, dataset (.csv, .xlsx), pdf, docx, pptx or report (.md), by the
// lower-cased extension (the text from the last "." that no "/" or "\"
// follows); empty when the path has none of these.
std::string ArtifactKindOf(std::string_view path);

}  // namespace vocab
