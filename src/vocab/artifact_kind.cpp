/*
 * Maps a path's extension to a kind name by exact comparison after lower-casing.
 */
#include "vocab/artifact_kind.h"

#include "vocab/text_util.h"

namespace vocab {

std::string ArtifactKindOf(std::string_view path) {
  size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  // The last dot may belong to a folder, as in "v1.2/readme", whose file has no extension.
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return "";
  std::string ext = text::AsciiLower(path.substr(dot));
  if (ext == ".apk") return "apk";
  if (ext == ".csv" || ext == ".xlsx") return "dataset";
  if (ext == ".pdf") return "pdf";
  if (ext == ".docx") return "docx";
  if (ext == ".pptx") return "pptx";
  if (ext == ".md") return "report";
  return "";
}

}  // namespace vocab
